/*
 * Sizes, converts, copies and scales I420 pictures through libyuv, with output buffers that
 * callers can reuse from one picture to the next.
 */
#include "venlox/engine/screenshare/picture_ops.hpp"

#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"

namespace venlox::engine::screenshare {

// Chroma is halved in both directions and rounded up: 5 by 3 needs 15 luma bytes and 3 * 2 = 6 in
// each chroma plane.
void shape_picture(livekit::I420Picture& picture, int width, int height) {
  picture.width = width;
  picture.height = height;
  const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto chroma = static_cast<std::size_t>((width + 1) / 2) * static_cast<std::size_t>((height + 1) / 2);
  picture.y.resize(luma);
  picture.u.resize(chroma);
  picture.v.resize(chroma);
}

void bgrx_to_i420(const std::uint8_t* bgrx, int stride, int width, int height, livekit::I420Picture& out) {
  shape_picture(out, width, height);
  // libyuv's "ARGB" is the little-endian word, so in memory B, G, R, A: our BGRX.
  libyuv::ARGBToI420(bgrx, stride, out.y.data(), width, out.u.data(), width / 2, out.v.data(), width / 2, width,
                     height);
}

void copy_plane(const std::uint8_t* source, int source_stride, std::uint8_t* destination, int destination_stride,
                int row_bytes, int rows) {
  libyuv::CopyPlane(source, source_stride, destination, destination_stride, row_bytes, rows);
}

// `source` and `out` must be different pictures, because `out` is reshaped before the source is
// read. Rows are packed without padding, so each stride is simply its plane's width.
void scale_i420(const livekit::I420Picture& source, int width, int height, livekit::I420Picture& out) {
  shape_picture(out, width, height);
  const int source_chroma = (source.width + 1) / 2;
  const int out_chroma = (width + 1) / 2;
  libyuv::I420Scale(source.y.data(), source.width, source.u.data(), source_chroma, source.v.data(), source_chroma,
                    source.width, source.height, out.y.data(), width, out.u.data(), out_chroma, out.v.data(),
                    out_chroma, width, height, libyuv::kFilterBox);
}

}  // namespace venlox::engine::screenshare
