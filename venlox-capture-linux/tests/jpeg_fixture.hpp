#pragma once
// JPEG pictures for the camera tests and benchmarks, written with libjpeg: `fill(y, row)`
// paints row y (width x 3 bytes in `space`, RGB or YCbCr).
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace venlox::capture_helper::testing {

inline std::vector<std::uint8_t> encode_jpeg(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, int quality,
                                             const std::function<void(std::uint32_t, std::uint8_t*)>& fill) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{w} * 3);
  while (info.next_scanline < h) {
    fill(info.next_scanline, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  jpeg_destroy_compress(&info);
  return bytes;
}

}  // namespace venlox::capture_helper::testing
