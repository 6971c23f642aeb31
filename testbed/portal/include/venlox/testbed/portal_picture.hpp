#pragma once
// The picture the stand-in screen source paints, and how a receiver checks it: a gradient
// that differs in every colour byte, with a stamp (the frame counter and the time the frame
// was painted) kept in the green bytes of the first pixels, the one byte an RGB/BGR exchange
// leaves in place.
#include <cstdint>
#include <cstring>
#include <span>

namespace venlox::testbed::portal {

inline constexpr std::uint32_t kStampPixels = 12;  // 4 bytes of counter, 8 of time

struct PictureStamp {
  std::uint32_t counter = 0;
  std::int64_t painted_us = 0;  // wall clock, microseconds since the epoch
};

struct Rgb {
  std::uint8_t r, g, b;
};

inline Rgb picture_colour(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 7 + 3), static_cast<std::uint8_t>(y * 5 + 1),
          static_cast<std::uint8_t>((x + y) * 3 + 0x40)};
}

// Paints one picture of `width` × `height` (width at least kStampPixels) into `out`, rows
// `stride` bytes apart, in BGRx order or, with `rgb_order`, RGBx.
inline void paint_picture(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                          bool rgb_order, PictureStamp stamp) {
  std::uint8_t stamp_bytes[kStampPixels];
  std::memcpy(stamp_bytes, &stamp.counter, 4);
  std::memcpy(stamp_bytes + 4, &stamp.painted_us, 8);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = out + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      Rgb c = picture_colour(x, y);
      std::uint8_t* p = row + std::size_t(x) * 4;
      p[0] = rgb_order ? c.r : c.b;
      p[1] = (y == 0 && x < kStampPixels) ? stamp_bytes[x] : c.g;
      p[2] = rgb_order ? c.b : c.r;
      p[3] = 0xFF;
    }
  }
}

inline PictureStamp read_stamp(std::span<const std::uint8_t> bgrx) {
  PictureStamp stamp;
  if (bgrx.size() < kStampPixels * 4) return stamp;
  std::uint8_t stamp_bytes[kStampPixels];
  for (std::uint32_t i = 0; i < kStampPixels; ++i) stamp_bytes[i] = bgrx[i * 4 + 1];
  std::memcpy(&stamp.counter, stamp_bytes, 4);
  std::memcpy(&stamp.painted_us, stamp_bytes + 4, 8);
  return stamp;
}

// The index of the first pixel (outside the stamp) that is not the gradient in BGRx order,
// or -1 when the whole picture is right.
inline long first_wrong_pixel(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                              std::uint32_t stride) {
  if (bgrx.size() < std::size_t(stride) * height || stride < width * 4) return 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = (y == 0 ? kStampPixels : 0); x < width; ++x) {
      const std::uint8_t* p = bgrx.data() + std::size_t(y) * stride + std::size_t(x) * 4;
      Rgb c = picture_colour(x, y);
      if (p[0] != c.b || p[1] != c.g || p[2] != c.r) return long(y) * width + x;
    }
  return -1;
}

}  // namespace venlox::testbed::portal
