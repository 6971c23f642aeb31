#include "convert.hpp"

#include "venlox/capture/messages.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <jpeglib.h>

namespace venlox::capture_helper {

namespace {

// The row helpers take pointers that never overlap, with size_t indices, so that the compiler
// vectorises them.
void every_nth(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n, std::size_t step) {
  for (std::size_t x = 0; x < n; ++x) out[x] = in[step * x];
}

// out[c] = (a[step c] + b[step c] + 1) / 2
void average_two(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict out,
                 std::size_t n, std::size_t step) {
  for (std::size_t c = 0; c < n; ++c)
    out[c] = static_cast<std::uint8_t>((unsigned{a[step * c]} + b[step * c] + 1) / 2);
}

}  // namespace

void yuyv_to_i420(std::span<const std::uint8_t> source, std::size_t stride, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> i420) {
  const std::uint8_t* src = source.data();
  std::uint8_t* y_plane = i420.data();
  std::uint8_t* u_plane = y_plane + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + std::size_t{w / 2} * (h / 2);
  for (std::size_t r = 0; r < h; ++r) every_nth(src + r * stride, y_plane + r * w, w, 2);
  for (std::size_t r = 0; r < h / 2; ++r) {
    const std::uint8_t* a = src + 2 * r * stride;
    average_two(a + 1, a + stride + 1, u_plane + r * (w / 2), w / 2, 4);
    average_two(a + 3, a + stride + 3, v_plane + r * (w / 2), w / 2, 4);
  }
}

namespace {

// out[c] = (a[2c] + a[2c + 1] + b[2c] + b[2c + 1] + 2) / 4: two neighbouring samples of two rows.
void average_four_planar(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                         std::uint8_t* __restrict out, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c)
    out[c] = static_cast<std::uint8_t>((unsigned{a[2 * c]} + a[2 * c + 1] + b[2 * c] + b[2 * c + 1] + 2) / 4);
}

// Row y of the full-resolution luma: the samples repeated over the pixels they cover.
void luma_row(const SamplePlane& p, std::size_t y, std::uint8_t* __restrict out, std::size_t n) {
  const std::uint8_t* row = p.samples + (y / p.v_expand) * p.stride;
  if (p.h_expand == 1) {
    std::memcpy(out, row, n);
    return;
  }
  for (std::size_t x = 0; x < n; ++x) out[x] = row[x / p.h_expand];
}

// Row cy of an I420 chroma plane, exactly as the interleaved decode and the 2 x 2 box average
// give it: the samples are repeated over the pixels they cover, then four pixels averaged.
// Where a sample covers two pixels across (4:2:2, 4:2:0) the four terms are two pairs, so the
// average is that of two samples, or a sample itself.
void chroma_row(const SamplePlane& p, std::size_t cy, std::uint8_t* __restrict out, std::size_t n) {
  const std::uint8_t* top = p.samples + (2 * cy / p.v_expand) * p.stride;
  const std::uint8_t* bottom = p.samples + ((2 * cy + 1) / p.v_expand) * p.stride;
  if (p.h_expand == 2 && top == bottom) {
    std::memcpy(out, top, n);
  } else if (p.h_expand == 2) {
    average_two(top, bottom, out, n, 1);
  } else if (p.h_expand == 1) {
    average_four_planar(top, bottom, out, n);
  } else {
    const std::size_t e = p.h_expand;
    for (std::size_t c = 0; c < n; ++c)
      out[c] = static_cast<std::uint8_t>(
          (unsigned{top[2 * c / e]} + top[(2 * c + 1) / e] + bottom[2 * c / e] + bottom[(2 * c + 1) / e] + 2) / 4);
  }
}

}  // namespace

void ycbcr_planes_to_i420(const SamplePlane (&planes)[3], std::uint32_t w, std::uint32_t h,
                          std::span<std::uint8_t> out) {
  std::uint8_t* i420 = out.data();
  std::uint8_t* u_plane = i420 + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + std::size_t{w / 2} * (h / 2);
  for (std::size_t y = 0; y < h; ++y) luma_row(planes[0], y, i420 + y * w, w);
  for (std::size_t cy = 0; cy < h / 2; ++cy) {
    chroma_row(planes[1], cy, u_plane + cy * (w / 2), w / 2);
    chroma_row(planes[2], cy, v_plane + cy * (w / 2), w / 2);
  }
}

namespace {

// libjpeg reports a fatal error through error_exit, which must not return: jump back out of
// the decode instead of letting the library end the process.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char text[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->back, 1);
}

void quiet_jpeg_warning(j_common_ptr, int) {}

void report_errors_to(jpeg_decompress_struct& info, JpegFailure& failure) {
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_jpeg_error;
  failure.manager.emit_message = quiet_jpeg_warning;
  failure.text[0] = '\0';
}

bool refuse(jpeg_decompress_struct& info, JpegFailure& failure, const char* text) {
  std::snprintf(failure.text, sizeof failure.text, "%s", text);
  jpeg_destroy_decompress(&info);
  return false;
}

// Grows the caller's buffer without letting an exception cross the decoder's frames.
bool grow(std::vector<std::uint8_t>& buffer, std::size_t bytes) noexcept {
  try {
    if (buffer.size() < bytes) buffer.resize(bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the decoder can hand out the picture's own samples: coded as YCbCr (no colour
// conversion to skip) and each sample covering a whole number of pixels.
bool has_own_ycbcr(const jpeg_decompress_struct& info) {
  if (info.jpeg_color_space != JCS_YCbCr || info.num_components != 3) return false;
  for (int ci = 0; ci < 3; ++ci) {
    const jpeg_component_info& c = info.comp_info[ci];
    if (info.max_h_samp_factor % c.h_samp_factor != 0 || info.max_v_samp_factor % c.v_samp_factor != 0) return false;
  }
  return true;
}

// A component's plane holds whole blocks of whole bands, as the decoder writes them.
std::size_t plane_stride(const jpeg_component_info& c) { return std::size_t{c.width_in_blocks} * DCTSIZE; }
std::size_t plane_rows(const jpeg_decompress_struct& info, const jpeg_component_info& c) {
  return std::size_t{info.total_iMCU_rows} * c.v_samp_factor * DCTSIZE;
}

std::size_t planes_bytes(const jpeg_decompress_struct& info) {
  std::size_t bytes = 0;
  for (int ci = 0; ci < 3; ++ci) bytes += plane_stride(info.comp_info[ci]) * plane_rows(info, info.comp_info[ci]);
  return bytes;
}

// Reads the started decode's three components into their planes in `scratch`.
void read_planes(jpeg_decompress_struct& info, std::uint8_t* scratch, SamplePlane (&planes)[3]) {
  std::uint8_t* bases[3];
  for (int ci = 0; ci < 3; ++ci) {
    const jpeg_component_info& c = info.comp_info[ci];
    bases[ci] = scratch;
    planes[ci] = {scratch, plane_stride(c), std::size_t(info.max_h_samp_factor / c.h_samp_factor),
                  std::size_t(info.max_v_samp_factor / c.v_samp_factor)};
    scratch += plane_stride(c) * plane_rows(info, c);
  }
  JSAMPROW rows[3][MAX_SAMP_FACTOR * DCTSIZE];
  JSAMPARRAY bands[3] = {rows[0], rows[1], rows[2]};
  const JDIMENSION band_lines = info.max_v_samp_factor * DCTSIZE;
  for (std::size_t band = 0; info.output_scanline < info.output_height; ++band) {
    for (int ci = 0; ci < 3; ++ci) {
      const std::size_t band_rows = static_cast<std::size_t>(info.comp_info[ci].v_samp_factor) * DCTSIZE;
      for (std::size_t r = 0; r < band_rows; ++r) rows[ci][r] = bases[ci] + (band * band_rows + r) * planes[ci].stride;
    }
    jpeg_read_raw_data(&info, bands, band_lines);
  }
}

bool decode_to_i420(std::span<const std::uint8_t> jpeg, std::uint32_t w, std::uint32_t h, std::uint8_t* i420,
                    std::vector<std::uint8_t>& scratch, JpegFailure& failure) {
  jpeg_decompress_struct info;
  report_errors_to(info, failure);
  if (setjmp(failure.back)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  if ((info.image_width & ~1u) != w || (info.image_height & ~1u) != h)
    return refuse(info, failure, "picture is not of the stream's size");
  // Other colour spaces, and samples covering fractions of pixels, the decoder cannot give
  // as YCbCr at all.
  if (!has_own_ycbcr(info)) return refuse(info, failure, "picture is not coded as YCbCr");
  if (!grow(scratch, planes_bytes(info))) return refuse(info, failure, "no memory for the picture");
  info.raw_data_out = TRUE;
  jpeg_start_decompress(&info);
  SamplePlane planes[3];
  read_planes(info, scratch.data(), planes);
  jpeg_finish_decompress(&info);
  ycbcr_planes_to_i420(planes, w, h, std::span<std::uint8_t>(i420, capture::i420_plane_bytes(w, h)));
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

std::expected<void, std::string> decode_jpeg_i420(std::span<const std::uint8_t> jpeg, std::uint32_t w,
                                                   std::uint32_t h, std::span<std::uint8_t> i420,
                                                   std::vector<std::uint8_t>& scratch) {
  if (i420.size() < capture::i420_plane_bytes(w, h)) return std::unexpected(std::string("I420 buffer too small"));
  JpegFailure failure;
  if (!decode_to_i420(jpeg, w, h, i420.data(), scratch, failure)) return std::unexpected(std::string(failure.text));
  return {};
}

}  // namespace venlox::capture_helper
