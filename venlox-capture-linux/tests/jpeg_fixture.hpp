#pragma once
// JPEG pictures for the camera tests and benchmarks, written with libjpeg: `fill(y, row)`
// paints row y (width x 3 bytes in `space`, RGB or YCbCr); and what the camera must make of
// one.
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace venlox::capture_helper::testing {

// How a picture is coded: each component's sampling factors (Y, Cb, Cr), the colour space
// its samples are stored in, and whether it is progressive. The default is the library's:
// YCbCr 4:2:0, baseline.
struct JpegLayout {
  int sampling[3][2] = {{2, 2}, {1, 1}, {1, 1}};
  J_COLOR_SPACE coded = JCS_YCbCr;
  bool progressive = false;
};

inline std::vector<std::uint8_t> encode_jpeg(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, int quality,
                                             const std::function<void(std::uint32_t, std::uint8_t*)>& fill,
                                             const JpegLayout& layout = {}) {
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
  jpeg_set_colorspace(&info, layout.coded);
  for (int c = 0; c < 3; ++c) {
    info.comp_info[c].h_samp_factor = layout.sampling[c][0];
    info.comp_info[c].v_samp_factor = layout.sampling[c][1];
  }
  jpeg_set_quality(&info, quality, TRUE);
  if (layout.progressive) jpeg_simple_progression(&info);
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

// What a JPEG picture must become as I420 of w x h: decoded to YCbCr by the library one row
// at a time (chroma repeated, not interpolated), cropped, chroma averaged over each 2 x 2 box
// with the half rounded up.
inline std::vector<std::uint8_t> reference_i420_of_jpeg(const std::vector<std::uint8_t>& jpeg, std::uint32_t w,
                                                        std::uint32_t h) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_YCbCr;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  const std::uint32_t pw = info.output_width;
  std::vector<std::uint8_t> ycc(std::size_t(pw) * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW r = ycc.data() + std::size_t(info.output_scanline) * pw * 3;
    jpeg_read_scanlines(&info, &r, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int(ycc[(std::size_t(y) * pw + x) * 3 + c]); };
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out.push_back(std::uint8_t(at(x, y, 0)));
  for (int c = 1; c <= 2; ++c)
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x)
        out.push_back(std::uint8_t((at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) +
                                    at(2 * x + 1, 2 * y + 1, c) + 2) / 4));
  return out;
}

}  // namespace venlox::capture_helper::testing
