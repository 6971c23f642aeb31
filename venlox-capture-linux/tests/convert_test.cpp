// The camera's conversions to I420: where each sample comes from and how chroma is rounded.
#include "convert.hpp"
#include "jpeg_fixture.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>

namespace venlox::capture_helper {
namespace {

TEST(CaptureConvert, YuyvChromaIsTheTwoRowAverageRoundedHalfUp) {
  struct Case {
    std::uint8_t top, bottom, expected;
  };
  const Case cases[] = {{10, 11, 11}, {10, 10, 10}, {0, 255, 128}, {254, 255, 255}, {0, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.top) << "," << int(c.bottom));
    // 2 x 2 pixels, Y0 U Y1 V per row; U and V carry the same pair of rows.
    const std::uint8_t yuyv[] = {1, c.top, 2, c.top, 3, c.bottom, 4, c.bottom};
    std::uint8_t i420[6] = {};
    yuyv_to_i420(yuyv, 4, 2, 2, i420);
    EXPECT_EQ(i420[0], 1);
    EXPECT_EQ(i420[1], 2);
    EXPECT_EQ(i420[2], 3);
    EXPECT_EQ(i420[3], 4);
    EXPECT_EQ(i420[4], c.expected);
    EXPECT_EQ(i420[5], c.expected);
  }
}

TEST(CaptureConvert, YuyvRowsFollowTheDriversLineLength) {
  // 4 x 2 pixels in rows of 12 bytes (4 bytes of padding each), padding filled with 0xEE.
  const std::uint8_t yuyv[] = {10, 100, 11, 200, 12, 101, 13, 201, 0xEE, 0xEE, 0xEE, 0xEE,
                               20, 102, 21, 202, 22, 103, 23, 203, 0xEE, 0xEE, 0xEE, 0xEE};
  std::uint8_t i420[12] = {};
  yuyv_to_i420(yuyv, 12, 4, 2, i420);
  const std::uint8_t expected[] = {10, 11, 12, 13, 20, 21, 22, 23, 101, 102, 201, 202};
  EXPECT_EQ(std::vector<std::uint8_t>(i420, i420 + 12), std::vector<std::uint8_t>(expected, expected + 12));
}

TEST(CaptureConvert, YCbCrChromaIsTheFourPixelBoxAverageRoundedHalfUp) {
  struct Case {
    std::uint8_t cb[4];  // the four pixels' samples, or two rows of one sample each across
    std::size_t h_expand;
    std::uint8_t expected;
  };
  const Case cases[] = {{{10, 10, 10, 11}, 1, 10}, {{10, 10, 11, 11}, 1, 11}, {{0, 0, 0, 2}, 1, 1},
                        {{255, 255, 255, 255}, 1, 255}, {{10, 11}, 2, 11}, {{10, 12}, 2, 11}, {{0, 255}, 2, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.cb[0]) << "," << int(c.cb[1]) << " across " << c.h_expand);
    // 2 x 2 pixels; Cr is Cb / 2 so the V plane is checked apart from U.
    const std::size_t stride = 2 / c.h_expand;
    std::uint8_t cr[4];
    for (int i = 0; i < 4; ++i) cr[i] = c.cb[i] / 2;
    const std::uint8_t y[] = {1, 2, 3, 4};
    const SamplePlane planes[3] = {{y, 2, 1, 1}, {c.cb, stride, c.h_expand, 1}, {cr, stride, c.h_expand, 1}};
    std::uint8_t i420[6] = {};
    ycbcr_planes_to_i420(planes, 2, 2, i420);
    EXPECT_EQ(std::vector<std::uint8_t>(i420, i420 + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(i420[4], c.expected);
    const int cr_sum = c.h_expand == 1 ? cr[0] + cr[1] + cr[2] + cr[3] : 2 * (cr[0] + cr[1]);
    EXPECT_EQ(i420[5], (cr_sum + 2) / 4);
  }
}

// A flat picture in colour (three components), written from YCbCr input.
std::vector<std::uint8_t> write_ycbcr_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t cb,
                                           std::uint8_t cr) {
  return testing::encode_jpeg(w, h, JCS_YCbCr, 100, [&](std::uint32_t, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      row[3 * x] = y;
      row[3 * x + 1] = cb;
      row[3 * x + 2] = cr;
    }
  });
}

TEST(CaptureConvert, MotionJpegDecodesToYCbCrWithoutRgb) {
  // 33 x 17 pixels: decoded whole, cropped to 32 x 16.
  auto jpeg = write_ycbcr_jpeg(33, 17, 200, 60, 180);
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> i420(32 * 16 * 3 / 2);
  auto decoded = decode_jpeg_i420(jpeg, 32, 16, i420, scratch);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // A flat picture at quality 100 comes back within a step of what was written, in YCbCr.
  for (std::size_t p = 0; p < 32 * 16; ++p) ASSERT_NEAR(i420[p], 200, 1) << p;
  for (std::size_t p = 0; p < 16 * 8; ++p) {
    ASSERT_NEAR(i420[32 * 16 + p], 60, 1) << p;
    ASSERT_NEAR(i420[32 * 16 + 16 * 8 + p], 180, 1) << p;
  }
}

TEST(CaptureConvert, MotionJpegToI420GivesTheInterleavedDecodesValuesInEveryLayout) {
  struct Case {
    const char* name;
    testing::JpegLayout layout;
    std::uint32_t w, h;
  };
  using L = testing::JpegLayout;
  const Case cases[] = {
      {"4:2:0", L{{{2, 2}, {1, 1}, {1, 1}}}, 64, 48},
      {"4:2:0 of odd size, cropped", L{{{2, 2}, {1, 1}, {1, 1}}}, 37, 23},
      {"4:2:2", L{{{2, 1}, {1, 1}, {1, 1}}}, 70, 34},
      {"4:4:4", L{{{1, 1}, {1, 1}, {1, 1}}}, 33, 17},
      {"4:4:0", L{{{1, 2}, {1, 1}, {1, 1}}}, 40, 30},
      {"4:1:1", L{{{4, 1}, {1, 1}, {1, 1}}}, 66, 20},
      {"chroma sampled finer than luma", L{{{1, 1}, {2, 2}, {1, 2}}}, 36, 28},
      {"progressive 4:2:2", L{{{2, 1}, {1, 1}, {1, 1}}, JCS_YCbCr, true}, 50, 40},
  };
  // One scratch buffer for all: what an earlier, larger picture left in it must not show.
  std::vector<std::uint8_t> scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = testing::encode_jpeg(
        c.w, c.h, JCS_RGB, 85,
        [&](std::uint32_t y, std::uint8_t* row) {
          for (std::uint32_t x = 0; x < c.w; ++x) {
            row[3 * x] = static_cast<std::uint8_t>((x * 7) ^ (y * 13));
            row[3 * x + 1] = static_cast<std::uint8_t>(x * 255 / c.w);
            row[3 * x + 2] = static_cast<std::uint8_t>((x + 3 * y) * 5);
          }
        },
        c.layout);
    const std::uint32_t w = c.w & ~1u, h = c.h & ~1u;
    std::vector<std::uint8_t> i420(w * h + 2 * (w / 2) * (h / 2), 0xAB);
    auto decoded = decode_jpeg_i420(jpeg, w, h, i420, scratch);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(i420, testing::reference_i420_of_jpeg(jpeg, w, h));
  }
}

TEST(CaptureConvert, DamagedOrOversizedJpegIsAnErrorNotAnExit) {
  auto jpeg = write_ycbcr_jpeg(16, 16, 1, 2, 3);
  std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + 40);
  std::vector<std::uint8_t> small(8 * 8 * 3);
  auto rgb_coded = testing::encode_jpeg(
      16, 16, JCS_RGB, 90, [](std::uint32_t, std::uint8_t* row) { std::fill(row, row + 48, 77); },
      testing::JpegLayout{{{1, 1}, {1, 1}, {1, 1}}, JCS_RGB});
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> i420(16 * 16 * 3 / 2);
  EXPECT_TRUE(decode_jpeg_i420(jpeg, 16, 16, i420, scratch).has_value());
  EXPECT_FALSE(decode_jpeg_i420(cut, 16, 16, i420, scratch).has_value()) << "cut short";
  EXPECT_FALSE(decode_jpeg_i420(small, 16, 16, i420, scratch).has_value()) << "not a JPEG at all";
  EXPECT_FALSE(decode_jpeg_i420(jpeg, 14, 16, i420, scratch).has_value()) << "not of the stream's size";
  EXPECT_FALSE(decode_jpeg_i420(jpeg, 16, 16, std::span(i420).first(100), scratch).has_value()) << "buffer too small";
  auto rgb = decode_jpeg_i420(rgb_coded, 16, 16, i420, scratch);
  ASSERT_FALSE(rgb.has_value());
  EXPECT_EQ(rgb.error(), "picture is not coded as YCbCr");
}

}  // namespace
}  // namespace venlox::capture_helper
