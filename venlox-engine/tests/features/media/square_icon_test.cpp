// Square icons from users' pictures: the centred square, the 1,024-pixel shrink, PNG for a
// picture with a transparent pixel and JPEG otherwise, the EXIF orientation applied first,
// and the refusals of the checked decoder.
#include <gtest/gtest.h>

#include "../../support/emoji_fixtures.hpp"
#include "../../support/picture_fixtures.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/square_icon.hpp"

namespace venlox::engine::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Red outside the rectangle [x0, x1) × [y0, y1), blue inside it.
RgbImage framed_blue(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                     std::uint32_t y1) {
  RgbImage img{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = inside ? 0 : 255;
      p[2] = inside ? 255 : 0;
    }
  return img;
}

bool bluish(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
  return p[2] > 200 && p[0] < 60;
}
bool reddish(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
  return p[0] > 200 && p[2] < 60;
}

std::string icon_error_text(const core::CoreResult<SquareIcon>& result) {
  return result ? std::string("(an icon)") : core::core_error_to_string(result.error());
}

// Every edge of the result lies inside the blue square, so the crop took exactly it.
TEST(square_icon, the_centred_square_is_cut_and_shrunk_to_1024) {
  struct Case {
    const char* name;
    RgbImage source;
    std::uint32_t side;
  } cases[] = {
      {"3000 x 2000: columns 500 to 2499", framed_blue(3000, 2000, 500, 2500, 0, 2000), 1024},
      {"600 x 800: rows 100 to 699, not enlarged", framed_blue(600, 800, 0, 600, 100, 700), 600},
  };
  for (const auto& c : cases) {
    auto icon = prepare_square_icon(testing::png_of(c.source));
    ASSERT_TRUE(icon) << c.name << ": " << core::core_error_to_string(icon.error());
    EXPECT_EQ(icon->content_type, "image/jpeg") << c.name;
    auto decoded = decode_image(icon->bytes);
    ASSERT_TRUE(decoded) << c.name;
    ASSERT_EQ(std::pair(decoded->width, decoded->height), std::pair(c.side, c.side)) << c.name;
    const std::uint32_t last = c.side - 1, mid = c.side / 2;
    for (auto [x, y] : {std::pair(0u, mid), std::pair(last, mid), std::pair(mid, 0u), std::pair(mid, last)})
      EXPECT_TRUE(bluish(*decoded, x, y)) << c.name << " at " << x << "," << y;
  }
}

TEST(square_icon, one_transparent_pixel_makes_it_png_and_opaque_alpha_stays_jpeg) {
  auto opaque = testing::solid_rgba(50, 40, {10, 200, 30, 255});
  auto icon = prepare_square_icon(testing::rgba_png_of(opaque));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/jpeg");
  EXPECT_EQ(image_format_of(icon->bytes), ImageFormat::Jpeg);

  opaque.pixels[(std::size_t{20} * 50 + 25) * 4 + 3] = 0;  // inside the centred square
  icon = prepare_square_icon(testing::rgba_png_of(opaque));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/png");
  auto back = decode_image_rgba(icon->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::pair(back->width, back->height), std::pair(40u, 40u));
  EXPECT_EQ(testing::pixel_at(*back, 20, 20).a, 0);
  EXPECT_EQ(testing::pixel_at(*back, 0, 0), (testing::Rgba{10, 200, 30, 255}));
}

// A 200 x 100 picture, red on the left half: turned a quarter clockwise it stands 100 x 200
// with red on top, and its centred square (rows 50 to 149) is red above and blue below.
TEST(square_icon, a_quarter_turn_orientation_is_applied_before_the_crop) {
  const RgbImage sideways = framed_blue(200, 100, 100, 200, 0, 100);
  const Bytes sources[] = {testing::jpeg_with_orientation(sideways, 6),
                           testing::png_with_orientation(testing::png_of(sideways), 6)};
  for (const auto& source : sources) {
    auto icon = prepare_square_icon(source);
    ASSERT_TRUE(icon) << core::core_error_to_string(icon.error());
    auto decoded = decode_image(icon->bytes);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(std::pair(decoded->width, decoded->height), std::pair(100u, 100u));
    EXPECT_TRUE(reddish(*decoded, 10, 10));
    EXPECT_TRUE(reddish(*decoded, 90, 10));
    EXPECT_TRUE(bluish(*decoded, 10, 90));
    EXPECT_TRUE(bluish(*decoded, 90, 90));
  }
  // Without the orientation the same picture is red left, blue right.
  auto plain = decode_image(prepare_square_icon(testing::png_of(sideways)).value().bytes);
  EXPECT_TRUE(reddish(*plain, 10, 50));
  EXPECT_TRUE(bluish(*plain, 90, 50));
}

TEST(square_icon, refusals_name_their_reason) {
  Bytes bmp = {'B', 'M'};
  bmp.resize(80, 0);
  Bytes random(500);
  std::uint32_t x = 99;
  for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  random[0] = 0x42;  // not a known signature's first byte
  random[1] = 0x00;
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "core_error:image_empty: image file is empty"},
      {Bytes(33'554'433, 0), "core_error:image_too_large: that image is too large"},
      {bmp, "a profile picture must be a PNG, JPEG, GIF or WebP"},
      {Bytes{'M', 'M', 0, 0x2A, 0, 0, 0, 8}, "a profile picture must be a PNG, JPEG, GIF or WebP"},
      {random, "core_error:image_unreadable: unrecognised image format"},
      {testing::png_claiming(9000, 10), "core_error:image_unreadable: could not decode that image"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(icon_error_text(prepare_square_icon(source)), expected);
}

TEST(square_icon, the_checked_decoder_passes_the_callers_message_on) {
  Bytes bmp = {'B', 'M', 0, 0};
  auto decoded = decode_checked_image(bmp, kIconDecodeAlloc, "unsupported image format");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(core::core_error_to_string(decoded.error()), "unsupported image format");
  // The allocation cap is the caller's: a 100 x 100 RGBA picture needs 40,000 bytes.
  const auto png = testing::rgba_png_of(testing::solid_rgba(100, 100, {1, 1, 1, 255}));
  EXPECT_FALSE(decode_checked_image(png, 39'999, "x"));
  EXPECT_TRUE(decode_checked_image(png, 40'000, "x"));
}

}  // namespace
}  // namespace venlox::engine::media
