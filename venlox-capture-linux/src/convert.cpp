#include "convert.hpp"

#include <algorithm>
#include <cstdio>
#include <csetjmp>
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

// out[c] = (a[6c] + a[6c + 3] + b[6c] + b[6c + 3] + 2) / 4: two neighbouring pixels of two rows.
void average_four(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict out,
                  std::size_t n) {
  for (std::size_t c = 0; c < n; ++c)
    out[c] = static_cast<std::uint8_t>((unsigned{a[6 * c]} + a[6 * c + 3] + b[6 * c] + b[6 * c + 3] + 2) / 4);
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

void ycbcr444_to_i420(std::span<const std::uint8_t> source, std::size_t stride, std::uint32_t w, std::uint32_t h,
                      std::span<std::uint8_t> i420) {
  const std::uint8_t* src = source.data();
  std::uint8_t* y_plane = i420.data();
  std::uint8_t* u_plane = y_plane + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + std::size_t{w / 2} * (h / 2);
  for (std::size_t r = 0; r < h; ++r) every_nth(src + r * stride, y_plane + r * w, w, 3);
  for (std::size_t r = 0; r < h / 2; ++r) {
    const std::uint8_t* a = src + 2 * r * stride;
    average_four(a + 1, a + stride + 1, u_plane + r * (w / 2), w / 2);
    average_four(a + 2, a + stride + 2, v_plane + r * (w / 2), w / 2);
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

// Everything between setjmp and the library calls is plain data, so the jump skips no
// destructor.
bool decode(std::span<const std::uint8_t> jpeg, std::uint8_t* out, std::size_t out_size, JpegSize& size,
            JpegFailure& failure) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_jpeg_error;
  failure.manager.emit_message = quiet_jpeg_warning;
  failure.text[0] = '\0';
  if (setjmp(failure.back)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  size.width = info.image_width;
  size.height = info.image_height;
  if (!out) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  info.out_color_space = JCS_YCbCr;
  // Chroma is replicated rather than interpolated: the 2 x 2 box average that follows then
  // gives back a 4:2:0 picture's own chroma samples, and the decode is faster.
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  const std::size_t row_bytes = std::size_t{info.output_width} * 3;
  if (info.output_components != 3 || row_bytes * info.output_height > out_size) {
    std::snprintf(failure.text, sizeof failure.text, "picture does not fit the output buffer");
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Several rows per call: the decoder works in bands of up to 16 rows.
  JSAMPROW rows[16];
  while (info.output_scanline < info.output_height) {
    JDIMENSION band = std::min<JDIMENSION>(16, info.output_height - info.output_scanline);
    for (JDIMENSION i = 0; i < band; ++i) rows[i] = out + row_bytes * (info.output_scanline + i);
    jpeg_read_scanlines(&info, rows, band);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

std::expected<JpegSize, std::string> read_jpeg_size(std::span<const std::uint8_t> jpeg) {
  JpegFailure failure;
  JpegSize size;
  if (!decode(jpeg, nullptr, 0, size, failure)) return std::unexpected(std::string(failure.text));
  return size;
}

std::expected<JpegSize, std::string> decode_jpeg_ycbcr(std::span<const std::uint8_t> jpeg, std::span<std::uint8_t> out) {
  JpegFailure failure;
  JpegSize size;
  if (!decode(jpeg, out.data(), out.size(), size, failure)) return std::unexpected(std::string(failure.text));
  return size;
}

}  // namespace venlox::capture_helper
