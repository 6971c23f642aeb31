// The blurhash encoding against strings computed independently from the published
// algorithm's definition (cosine basis over pixel indices, sRGB to linear light, the
// quantisation of the DC and AC terms, base 83), and the 64 × 64 copy the thumbnail uses.
#include <gtest/gtest.h>

#include "venlox/engine/media/blurhash.hpp"
#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {
namespace {

// Fills the pixels row by row from the top, three bytes each, which is the layout every picture in
// these tests has. The colour function's ints are narrowed to a byte, so it must stay within 0 to
// 255 or the values wrap.
RgbImage image_of(std::uint32_t w, std::uint32_t h, auto colour) {
  RgbImage img{.width = w, .height = h, .pixels = {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::array<int, 3> c = colour(int(x), int(y));
      for (int v : c) img.pixels.push_back(static_cast<std::uint8_t>(v));
    }
  return img;
}

TEST(blurhash_test, KnownEncodings) {
  const RgbImage black = image_of(8, 6, [](int, int) { return std::array{0, 0, 0}; });
  const RgbImage quad = image_of(2, 2, [](int x, int y) {
    // Indexed by y * 2 + x, so the top row is red, green and the bottom row blue, white.
    const std::array<std::array<int, 3>, 4> c = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
    return c[std::size_t(y * 2 + x)];
  });
  // Nothing depends on y, yet the second row of terms is not zero: over pixel indices the five
  // cosines of half a period sum to 1. Those of a full period cancel, hence the four closing "fQ",
  // the code of a zero term.
  const RgbImage ramp = image_of(7, 5, [](int x, int) { return std::array{x * 40, 200 - x * 30, 90}; });
  const RgbImage texture = image_of(16, 12, [](int x, int y) {
    return std::array{(x * 37 + y * 91) % 256, (x * 11 + y * 53) % 256, (x * x + y * 7) % 256};
  });
  struct Case {
    const char* name;
    const RgbImage* image;
    int cx, cy;
    std::string want;
  };
  // The first character holds the term counts as (cx - 1) + (cy - 1) * 9: 4 × 3 gives 21, written
  // "L", 1 × 1 gives "0" and 9 × 9 gives 80, written "|". The mean colour "G[=r" is the same in
  // all three texture hashes.
  const std::vector<Case> cases = {
      {"black", &black, 4, 3, "L00000fQfQfQfQfQfQfQfQfQfQfQ"},
      {"four colours", &quad, 4, 3, "L~Lqe9|ldL|l~h|c_X|cfH|T|c|T"},
      {"horizontal ramp", &ramp, 4, 3, "LqHBI:4MX~%K-nO:bsoefQfQfQfQ"},
      {"texture", &texture, 4, 3, "LcG[=rwVoNtStNW9V~bCaeVyW;WU"},
      {"texture, mean only", &texture, 1, 1, "00G[=r"},
      {"texture, 9 × 9",
       &texture,
       9,
       9,
       "|cG[=rwVoNtSW8xvi]r{jEtNW9V~bCS6X4nka~k7aeVyW;WUS5oIe@bWf9xtoIafoMNaShoba$jZV[V2V_bFafahk8kVe.voi|c7bbX4R-"
       "aOX5nTVwcQb[nPXRsAoJnlR*t8nhRnn+OUNwSeWWOCNaS|OpWBF]bFwMWoso"},
  };
  for (const auto& c : cases) {
    auto hash = encode_blurhash(*c.image, c.cx, c.cy);
    ASSERT_TRUE(hash) << c.name << ": " << hash.error();
    EXPECT_EQ(*hash, c.want) << c.name;
  }
}

TEST(blurhash_test, RefusesWhatItCannotEncode) {
  const RgbImage one = image_of(1, 1, [](int, int) { return std::array{1, 2, 3}; });
  // Each pair puts one count just outside 1 to 9 while the picture itself is valid.
  for (auto [cx, cy] : {std::pair{0, 3}, {4, 0}, {10, 3}, {4, 10}}) EXPECT_FALSE(encode_blurhash(one, cx, cy));
  EXPECT_FALSE(encode_blurhash(RgbImage{}, 4, 3));
  EXPECT_FALSE(image_blurhash(RgbImage{}));
}

TEST(blurhash_test, ThumbnailHashIsTakenFromACopyThatFitsSixtyFourPixels) {
  const auto colour = [](int x, int y) { return std::array{(x * 3) % 256, (y * 5) % 256, ((x + y) * 2) % 256}; };
  const RgbImage large = image_of(300, 200, colour);
  auto hash = image_blurhash(large);
  ASSERT_TRUE(hash) << hash.error();
  // The longer side becomes 64 and the other 200 * 64 / 300 = 42.67, rounded to 43.
  EXPECT_EQ(*hash, *encode_blurhash(resize_image(large, 64, 43), 4, 3));
  EXPECT_NE(*hash, *encode_blurhash(large, 4, 3)) << "the full-size picture would hash differently";
  const RgbImage small = image_of(40, 30, colour);
  EXPECT_EQ(*image_blurhash(small), *encode_blurhash(small, 4, 3)) << "a small picture is hashed as it is";
}

}  // namespace
}  // namespace venlox::engine::media
