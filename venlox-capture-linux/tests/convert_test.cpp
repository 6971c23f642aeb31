// The camera's conversions to I420: where each sample comes from and how chroma is rounded.
#include "convert.hpp"
#include "jpeg_fixture.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>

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
    std::uint8_t cb[4];
    std::uint8_t expected;
  };
  const Case cases[] = {{{10, 10, 10, 11}, 10}, {{10, 10, 11, 11}, 11}, {{0, 0, 0, 2}, 1}, {{255, 255, 255, 255}, 255}};
  for (const auto& c : cases) {
    // 2 x 2 pixels of Y, Cb, Cr; Cr is Cb + 1 so the V plane is checked apart from U.
    const std::uint8_t ycbcr[] = {1, c.cb[0], std::uint8_t(c.cb[0] / 2), 2, c.cb[1], std::uint8_t(c.cb[1] / 2),
                                  3, c.cb[2], std::uint8_t(c.cb[2] / 2), 4, c.cb[3], std::uint8_t(c.cb[3] / 2)};
    std::uint8_t i420[6] = {};
    ycbcr444_to_i420(ycbcr, 6, 2, 2, i420);
    EXPECT_EQ(std::vector<std::uint8_t>(i420, i420 + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(i420[4], c.expected);
    const int cr_sum = c.cb[0] / 2 + c.cb[1] / 2 + c.cb[2] / 2 + c.cb[3] / 2;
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
  auto jpeg = write_ycbcr_jpeg(33, 17, 200, 60, 180);
  auto size = read_jpeg_size(jpeg);
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(size->width, 33u);
  EXPECT_EQ(size->height, 17u);
  std::vector<std::uint8_t> out(33 * 17 * 3);
  ASSERT_TRUE(decode_jpeg_ycbcr(jpeg, out).has_value());
  // A flat picture at quality 100 comes back within a step of what was written, in YCbCr.
  for (std::size_t p = 0; p < 33 * 17; ++p) {
    ASSERT_NEAR(out[3 * p], 200, 1) << p;
    ASSERT_NEAR(out[3 * p + 1], 60, 1) << p;
    ASSERT_NEAR(out[3 * p + 2], 180, 1) << p;
  }
}

TEST(CaptureConvert, DamagedOrOversizedJpegIsAnErrorNotAnExit) {
  auto jpeg = write_ycbcr_jpeg(16, 16, 1, 2, 3);
  std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + 40);
  std::vector<std::uint8_t> small(8 * 8 * 3);
  EXPECT_FALSE(decode_jpeg_ycbcr(small, small).has_value()) << "not a JPEG at all";
  EXPECT_FALSE(read_jpeg_size(cut).has_value());
  EXPECT_FALSE(decode_jpeg_ycbcr(jpeg, small).has_value()) << "a picture larger than its buffer";
}

}  // namespace
}  // namespace venlox::capture_helper
