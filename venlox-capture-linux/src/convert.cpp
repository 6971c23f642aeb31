#include "convert.hpp"

#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>

namespace venlox::capture_helper {

void yuyv_to_i420(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t w, std::uint32_t h,
                  std::span<std::uint8_t> i420) {
  std::uint8_t* y_plane = i420.data();
  std::uint8_t* u_plane = y_plane + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + std::size_t{w / 2} * (h / 2);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = src.data() + r * stride;
    std::uint8_t* y = y_plane + std::size_t{r} * w;
    for (std::uint32_t x = 0; x < w; ++x) y[x] = row[2 * x];
  }
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    const std::uint8_t* a = src.data() + (2 * r) * stride;
    const std::uint8_t* b = a + stride;
    std::uint8_t* u = u_plane + std::size_t{r} * (w / 2);
    std::uint8_t* v = v_plane + std::size_t{r} * (w / 2);
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      u[c] = static_cast<std::uint8_t>((a[4 * c + 1] + b[4 * c + 1] + 1) / 2);
      v[c] = static_cast<std::uint8_t>((a[4 * c + 3] + b[4 * c + 3] + 1) / 2);
    }
  }
}

void ycbcr444_to_i420(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t w, std::uint32_t h,
                      std::span<std::uint8_t> i420) {
  std::uint8_t* y_plane = i420.data();
  std::uint8_t* u_plane = y_plane + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + std::size_t{w / 2} * (h / 2);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = src.data() + r * stride;
    std::uint8_t* y = y_plane + std::size_t{r} * w;
    for (std::uint32_t x = 0; x < w; ++x) y[x] = row[3 * x];
  }
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    const std::uint8_t* a = src.data() + (2 * r) * stride;
    const std::uint8_t* b = a + stride;
    std::uint8_t* u = u_plane + std::size_t{r} * (w / 2);
    std::uint8_t* v = v_plane + std::size_t{r} * (w / 2);
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      const std::size_t p = 6 * c;  // pixel 2c of the row, 3 bytes each
      u[c] = static_cast<std::uint8_t>((a[p + 1] + a[p + 4] + b[p + 1] + b[p + 4] + 2) / 4);
      v[c] = static_cast<std::uint8_t>((a[p + 2] + a[p + 5] + b[p + 2] + b[p + 5] + 2) / 4);
    }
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
  jpeg_start_decompress(&info);
  const std::size_t row_bytes = std::size_t{info.output_width} * 3;
  if (info.output_components != 3 || row_bytes * info.output_height > out_size) {
    std::snprintf(failure.text, sizeof failure.text, "picture does not fit the output buffer");
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out + row_bytes * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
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
