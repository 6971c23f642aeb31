#pragma once
// The pixel work of the screen share and the remote videos, done by the libyuv that the WebRTC
// library carries: BGRX to I420 (BT.601 limited range), plane copies and I420 scaling. Each
// output picture is resized in place, so a caller that keeps its pictures allocates nothing
// once the sizes settle.
#include <cstdint>

#include "venlox/livekit/media.hpp"

namespace venlox::engine::screenshare {

// Sizes the picture's tightly packed planes for an even width × height (its buffers keep
// their capacity).
void shape_picture(livekit::I420Picture& picture, int width, int height);

// `bgrx` rows of `stride` bytes, the first byte of each pixel blue; width and height even.
void bgrx_to_i420(const std::uint8_t* bgrx, int stride, int width, int height, livekit::I420Picture& out);

// Copies `rows` rows of `row_bytes` bytes from rows `source_stride` apart.
void copy_plane(const std::uint8_t* source, int source_stride, std::uint8_t* destination, int destination_stride,
                int row_bytes, int rows);

// Scales `source` to width × height (both even) into `out`.
void scale_i420(const livekit::I420Picture& source, int width, int height, livekit::I420Picture& out);

}  // namespace venlox::engine::screenshare
