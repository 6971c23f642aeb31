// Custom emoji pictures: the source checks, the still path to lossless WebP with its smaller
// tries, the animation path to a looping GIF with its frame budgets and thinning, the delay
// rules, the object key, and the matching of imported pictures to a group's emoji.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../../support/emoji_fixtures.hpp"
#include "../../support/picture_fixtures.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/engine/emoji/emoji_image.hpp"
#include "venlox/engine/emoji/import_matches.hpp"
#include "venlox/engine/media/emoji_encoders.hpp"
#include "venlox/engine/media/rgba_resample.hpp"

namespace venlox::engine::emoji {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Rgba;

// A success is turned into the fixed text "(converted)", so a source that should have been refused
// shows up as a plain text mismatch and error() is not read from a result that holds a picture.
std::string emoji_error_text(const core::CoreResult<ProcessedEmoji>& result) {
  return result ? std::string("(converted)") : core::core_error_to_string(result.error());
}

// Frame i of an animation fixture: a colour that survives a 5-bit palette exactly.
Rgba frame_colour(std::size_t i) { return Rgba{static_cast<std::uint8_t>((i % 32) * 8), static_cast<std::uint8_t>((i / 32) * 8), 80, 255}; }

// Two signature bytes followed by zeros up to 64 bytes. There is no usable BMP header behind them,
// so a refusal that names the accepted types has to come from the signature and not from a failed
// decode.
Bytes bmp_bytes() {
  Bytes b = {'B', 'M'};
  b.resize(64, 0);
  return b;
}

TEST(emoji_image, source_checks_refuse_with_their_texts) {
  // Cut to 40 bytes below. A PNG's signature and header chunk take 33 bytes, so the cut copy still
  // states its 4 x 4 size and breaks off in what follows, which makes it fail in decoding and not
  // in the format or size checks.
  auto big = testing::rgba_png_of(testing::solid_rgba(4, 4, {1, 2, 3, 255}));
  // The whole text is compared, including the "core_error:" code that some refusals carry and
  // others don't. The row over 8 MiB is nothing but zeros with no known signature, yet it expects
  // the byte-count text, so the length has to be checked before the format.
  struct Case {
    const char* name;
    Bytes source;
    std::string expected;
  } cases[] = {
      {"empty", {}, "core_error:image_empty: emoji file is empty"},
      {"one byte over 8 MiB", Bytes(8'388'609, 0), "emoji source is 8388609 bytes; the limit is 8388608"},
      {"BMP", bmp_bytes(), "emoji must be a PNG, JPEG, GIF or WebP"},
      {"TIFF", Bytes{'I', 'I', 0x2A, 0, 1, 2, 3, 4}, "emoji must be a PNG, JPEG, GIF or WebP"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 't', 'e', 'x', 't'}, "core_error:image_unreadable: unrecognised image format"},
      {"4097 wide", testing::png_claiming(4097, 10), "emoji source is 4097x10; the limit is 4096x4096"},
      {"4097 high", testing::png_claiming(10, 4097), "emoji source is 10x4097; the limit is 4096x4096"},
      {"zero wide", testing::png_claiming(0, 10), "core_error:image_unreadable: image has a zero dimension"},
      {"truncated PNG", Bytes(big.begin(), big.begin() + 40), "core_error:image_unreadable: could not decode that image"},
  };
  // EXPECT and not ASSERT, so one wrong text doesn't hide the rows after it; the name tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(emoji_error_text(process_emoji_image(c.source)), c.expected) << c.name;
}

// The size rule is on the source: a PNG padded after its end to exactly 8 MiB converts.
TEST(emoji_image, a_source_of_exactly_8_mib_passes_the_size_check) {
  Bytes png = testing::rgba_png_of(testing::solid_rgba(3, 3, {9, 9, 9, 255}));
  // 8,388,608 is the last accepted length: one byte more is refused in the table above, so the
  // limit is inclusive.
  png.resize(8'388'608, 0);
  auto converted = process_emoji_image(png);
  ASSERT_TRUE(converted) << core::core_error_to_string(converted.error());
  EXPECT_EQ(converted->content_type, "image/webp");
}

TEST(emoji_image, stills_become_lossless_webp_fitted_to_64_without_enlarging) {
  // The longer side is brought down to 64 and the other follows in proportion: 100 x 50 gives 64 x
  // 32. For 1000 x 10 the height comes to 0.64 and must still end as one row, not zero. 1 x 1 and
  // 64 x 20 already fit and keep their size.
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {{4096, 4096, 64, 64}, {1, 1, 1, 1}, {1000, 10, 64, 1}, {10, 1000, 1, 64}, {64, 20, 64, 20}, {100, 50, 64, 32}};
  for (const auto& c : cases) {
    const auto source = testing::rgba_png_of(testing::solid_rgba(c.w, c.h, {200, 100, 50, 128}));
    auto converted = process_emoji_image(source);
    ASSERT_TRUE(converted) << c.w << "x" << c.h << ": " << core::core_error_to_string(converted.error());
    EXPECT_EQ(converted->content_type, "image/webp");
    EXPECT_FALSE(converted->animated);
    EXPECT_EQ(converted->frame_count, 1u);
    EXPECT_EQ(std::pair(converted->width, converted->height), std::pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
    const auto decoded = testing::decode_webp_rgba(converted->bytes);
    // The size is read again from the encoded file, since the reported width and height could
    // differ from it. It has to be right before the last pixel is looked up.
    ASSERT_EQ(std::pair(decoded.width, decoded.height), std::pair(c.want_w, c.want_h));
    // Lossless, alpha kept: a flat colour stays exactly that colour.
    EXPECT_EQ(testing::pixel_at(decoded, decoded.width - 1, decoded.height - 1), (Rgba{200, 100, 50, 128}));
  }
}

// The number of frames decides the output type, not the container: a GIF with one frame takes the
// still path. frame_colour(3) is (24, 0, 80) and must come through unchanged.
TEST(emoji_image, a_one_frame_gif_becomes_a_still_webp) {
  const auto gif = testing::solid_frames_gif(20, 10, {frame_colour(3)}, {10});
  auto converted = process_emoji_image(gif);
  ASSERT_TRUE(converted) << core::core_error_to_string(converted.error());
  EXPECT_EQ(converted->content_type, "image/webp");
  EXPECT_FALSE(converted->animated);
  EXPECT_EQ(testing::pixel_at(testing::decode_webp_rgba(converted->bytes), 5, 5), frame_colour(3));
}

// Only the first 300 of 900 frames are read; the first try's budget of 60 keeps the last
// frame of each group of 5, shown for the group's summed delay, in a GIF that loops.
TEST(emoji_image, a_long_animation_is_read_to_300_frames_and_thinned_by_groups) {
  std::vector<Rgba> colours;
  std::vector<int> delays;
  // Delays run from 2 to 8 hundredths of a second, so a single frame is not below the 20 ms floor
  // and a group of five stays far below the 10 s cap. The sums checked below are therefore
  // untouched by clamping.
  for (std::size_t i = 0; i < 900; ++i) {
    colours.push_back(frame_colour(i % 300));
    delays.push_back(2 + static_cast<int>(i % 7));
  }
  auto converted = process_emoji_image(testing::solid_frames_gif(8, 8, colours, delays));
  ASSERT_TRUE(converted) << core::core_error_to_string(converted.error());
  EXPECT_EQ(converted->content_type, "image/gif");
  EXPECT_TRUE(converted->animated);
  EXPECT_EQ(converted->frame_count, 60u);
  const auto gif = testing::read_gif(converted->bytes);
  EXPECT_TRUE(gif.loops_forever);
  ASSERT_EQ(gif.frames.size(), 60u);
  // Kept frame k is source frame 5k + 4: frame 4 for k = 0 and frame 299 for k = 59. Its delay
  // covers source frames 5k to 5k + 4, so the first is 2 + 3 + 4 + 5 + 6 = 20 and the second 7 + 8
  // + 2 + 3 + 4 = 24. Reading all 900 frames would make groups of 15 and fail both checks.
  for (std::size_t k = 0; k < 60; ++k) {
    EXPECT_EQ(gif.frames[k].first_pixel, frame_colour(5 * k + 4)) << "frame " << k;
    int sum = 0;
    for (std::size_t i = 5 * k; i < 5 * k + 5; ++i) sum += delays[i];
    EXPECT_EQ(gif.frames[k].delay_cs, sum) << "frame " << k;
  }
}

// Three frames are within the budget of 60, so none is merged. The delays are given in hundredths
// of a second: 7 passes through as it is, while 0 and 6000 lie outside the permitted range on
// either side.
TEST(emoji_image, a_short_animation_keeps_every_frame_with_its_delay) {
  const std::vector<Rgba> colours = {frame_colour(1), frame_colour(2), frame_colour(3)};
  auto converted = process_emoji_image(testing::solid_frames_gif(100, 50, colours, {0, 7, 6000}));
  ASSERT_TRUE(converted) << core::core_error_to_string(converted.error());
  EXPECT_EQ(converted->frame_count, 3u);
  EXPECT_EQ(std::pair(converted->width, converted->height), std::pair(64u, 32u));
  const auto gif = testing::read_gif(converted->bytes);
  ASSERT_EQ(gif.frames.size(), 3u);
  EXPECT_EQ(gif.frames[0].delay_cs, 2);     // 0 ms is held at 20
  EXPECT_EQ(gif.frames[1].delay_cs, 7);
  EXPECT_EQ(gif.frames[2].delay_cs, 1000);  // a minute is held at 10 s
  EXPECT_EQ(gif.frames[2].first_pixel, frame_colour(3));
}

// Disposal acts on what the next frame is drawn over: a frame is cleared exactly when the
// frame after it (the first, after the last) has transparent pixels.
TEST(emoji_image, a_frame_is_cleared_before_a_next_frame_with_transparent_pixels) {
  const auto opaque = testing::solid_rgba(8, 8, Rgba{200, 40, 40, 255});
  auto holed = testing::solid_rgba(8, 8, Rgba{40, 200, 40, 255});
  // Pixels are four bytes with alpha last, stored row by row, so the first 16 alpha bytes of an
  // 8-wide picture are its top two rows.
  for (std::size_t i = 0; i < 16; ++i) holed.pixels[i * 4 + 3] = 0;  // the top two rows see through
  struct Case {
    const char* name;
    // Pointers let one picture stand for several frames. Both pictures must outlive the table and
    // the encoding.
    std::vector<const media::RgbaImage*> frames;
    std::vector<int> disposals;
  };
  // The disposal belongs to the frame before the hole, not to the frame that has it. In the first
  // row frame 0 is cleared because the holed frame follows. In the second the holed frame comes
  // first, so it is the last frame that is cleared, because the loop returns to the hole.
  const Case cases[] = {
      {"opaque, then one with a hole", {&opaque, &holed}, {DISPOSE_BACKGROUND, DISPOSE_DO_NOT}},
      {"one with a hole, then opaque", {&holed, &opaque}, {DISPOSE_DO_NOT, DISPOSE_BACKGROUND}},
      {"opaque only", {&opaque, &opaque}, {DISPOSE_DO_NOT, DISPOSE_DO_NOT}},
  };
  for (const auto& c : cases) {
    std::vector<media::GifFrame> frames;
    for (const auto* image : c.frames) frames.push_back({image, 100});
    auto encoded = media::encode_looping_gif(frames);
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error();
    const auto gif = testing::read_gif(*encoded);
    // Checked with ASSERT because the loop below indexes the frames by the expected count.
    ASSERT_EQ(gif.frames.size(), c.disposals.size()) << c.name;
    for (std::size_t k = 0; k < c.disposals.size(); ++k) EXPECT_EQ(gif.frames[k].disposal, c.disposals[k]) << c.name << " frame " << k;
  }
}

TEST(emoji_image, frame_delays_are_whole_milliseconds_held_between_20_and_10000) {
  // The delay is a fraction of milliseconds. A zero denominator gives 100 ms whatever the
  // numerator, as 50/0 and 0/0 show, while 0/1 is a real zero and is raised to 20. 1001/10 is
  // 100.1 and becomes 100.
  struct Case {
    media::FrameDelay delay;
    std::uint32_t ms;
  } cases[] = {{{0, 1}, 20},      {{50, 0}, 100},        {{60'000, 1}, 10'000}, {{150, 1}, 150},
               {{1001, 10}, 100}, {{19, 1}, 20},         {{10'000, 1}, 10'000}, {{0, 0}, 100}};
  for (const auto& c : cases)
    EXPECT_EQ(emoji_frame_delay_ms(c.delay), c.ms) << c.delay.numerator << "/" << c.delay.denominator;
}

TEST(emoji_image, thinning_groups_frames_and_sums_their_delays) {
  EXPECT_EQ(thin_frames({30, 40}, 60).size(), 2u);
  // Seven frames for a budget of three need a step of 3, since a step of 2 would leave four. The
  // last group is short and keeps the delay of its one frame. The index is that of the group's
  // last frame.
  const auto kept = thin_frames(std::vector<std::uint32_t>(7, 100), 3);  // step 3: groups 0-2, 3-5, 6
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].index, 2u);
  EXPECT_EQ(kept[1].index, 5u);
  EXPECT_EQ(kept[2].index, 6u);
  EXPECT_EQ(kept[0].delay_ms, 300u);
  EXPECT_EQ(kept[2].delay_ms, 100u);
  // Ten frames for a budget of five pair up: 9,000 + 9,000 is 18,000 and is held at 10,000.
  const auto long_groups = thin_frames(std::vector<std::uint32_t>(10, 9'000), 5);
  EXPECT_EQ(long_groups[0].delay_ms, 10'000u);
  // Two delays of 5 ms add up to 10 and are then raised to 20. Raising each one before adding
  // would give 40, so the order of summing and clamping matters.
  const auto short_groups = thin_frames(std::vector<std::uint32_t>(4, 5), 2);
  EXPECT_EQ(short_groups[0].delay_ms, 20u);
}

// Real pictures of 64 pixels never pass 49,152 bytes, so a lower ceiling reaches the tries
// behind the first.
TEST(emoji_image, a_still_too_big_at_64_is_tried_at_56) {
  const auto source = testing::noise_rgba(200, 200);
  // The expected bytes are made with the same fitting and encoding calls, and their length becomes
  // the ceiling. A result of exactly the ceiling's size must therefore be accepted, and the
  // 64-pixel try must be larger for the width to come out as 56.
  const auto at_56 = media::encode_webp_lossless(media::fit_rgba_within(source, 56));
  ASSERT_TRUE(at_56);
  auto converted = process_emoji_image(testing::rgba_png_of(source), {.ceiling = at_56->size()});
  ASSERT_TRUE(converted) << core::core_error_to_string(converted.error());
  EXPECT_EQ(converted->width, 56u);
  EXPECT_EQ(converted->bytes, *at_56);  // fitted from the source, not from the 64-pixel try
  // With a ceiling of 100 bytes no try on this noise fits, so a still ends in an error that names
  // the ceiling in force.
  EXPECT_EQ(emoji_error_text(process_emoji_image(testing::rgba_png_of(source), {.ceiling = 100})),
            "could not compress that image below 100 bytes");
}

// A 40 x 20 picture, red left and blue right, whose EXIF block asks for a quarter turn: the
// emoji keeps the stored pixels, 40 x 20 with red on the left, and the same hash as the
// picture without the block.
TEST(emoji_image, stills_keep_their_stored_pixels_whatever_their_exif_orientation) {
  media::RgbImage sideways{.width = 40, .height = 20, .pixels = std::vector<std::uint8_t>(40 * 20 * 3)};
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      // Three bytes per pixel, rows of 40. The buffer starts as zeros, so setting channel 0 or
      // channel 2 alone gives pure red or pure blue.
      std::uint8_t* p = &sideways.pixels[(std::size_t{y} * 40 + x) * 3];
      p[x < 20 ? 0 : 2] = 255;
    }
  // Orientation 6 is the quarter turn and 1 is upright. Each pair holds the same picture, so any
  // difference between the two results comes from the orientation being acted on.
  struct Case {
    std::string name;
    Bytes turned, plain;
  } cases[] = {{"jpeg", testing::jpeg_with_orientation(sideways, 6), testing::jpeg_with_orientation(sideways, 1)},
               {"png", testing::png_with_orientation(testing::png_of(sideways), 6), testing::png_of(sideways)}};
  for (const auto& c : cases) {
    auto converted = process_emoji_image(c.turned);
    ASSERT_TRUE(converted) << c.name << ": " << core::core_error_to_string(converted.error());
    // A turned picture would be 20 x 40, where the sample at x = 34 below lies outside, so a wrong
    // size stops the test here.
    ASSERT_EQ(std::pair(converted->width, converted->height), std::pair(40u, 20u)) << c.name;
    const auto decoded = testing::decode_webp_rgba(converted->bytes);
    // Both samples lie well away from the colour edge at x = 20, and the bounds below are loose,
    // because JPEG blurs edges and shifts colours a little.
    const Rgba left = testing::pixel_at(decoded, 5, 10), right = testing::pixel_at(decoded, 34, 10);
    EXPECT_TRUE(left.r > 200 && left.b < 60) << c.name;
    EXPECT_TRUE(right.b > 200 && right.r < 60) << c.name;
    auto unturned = process_emoji_image(c.plain);
    ASSERT_TRUE(unturned) << c.name;
    EXPECT_EQ(core::sha256_hex(converted->bytes), core::sha256_hex(unturned->bytes)) << c.name;
  }
}

TEST(emoji_image, an_animation_over_the_ceiling_at_every_try_becomes_a_still_of_its_first_frame) {
  std::vector<Rgba> colours;
  std::vector<int> delays;
  for (std::size_t i = 0; i < 20; ++i) {
    // Starting at 1 makes the first frame (8, 0, 80) and the second (16, 0, 80), so the pixel
    // check at the end can tell which frame the still was taken from.
    colours.push_back(frame_colour(i + 1));
    delays.push_back(5);
  }
  const auto gif = testing::solid_frames_gif(40, 40, colours, delays);
  // Twelve 32-pixel frames need more than 200 bytes; one flat still far less.
  auto converted = process_emoji_image(gif, {.ceiling = 200});
  ASSERT_TRUE(converted) << core::core_error_to_string(converted.error());
  EXPECT_EQ(converted->content_type, "image/webp");
  EXPECT_FALSE(converted->animated);
  const auto still = testing::decode_webp_rgba(converted->bytes);
  EXPECT_EQ(testing::pixel_at(still, 0, 0), frame_colour(1));
}

// The key is built from the hash of the converted bytes, so repeated conversions must agree to the
// byte or one picture would end up under several keys. The last check changes just the final
// argument of the noise, to show that different pictures get different hashes.
TEST(emoji_image, the_same_picture_gives_the_same_hash_and_key) {
  const auto source = testing::rgba_png_of(testing::noise_rgba(90, 70, 5));
  auto first = process_emoji_image(source);
  auto second = process_emoji_image(source);
  ASSERT_TRUE(first && second);
  const std::string hash = core::sha256_hex(first->bytes);
  EXPECT_EQ(hash, core::sha256_hex(second->bytes));
  EXPECT_EQ(emoji_storage_key(hash, first->content_type).value(), "emoji/" + hash + ".webp");
  const auto other = process_emoji_image(testing::rgba_png_of(testing::noise_rgba(90, 70, 6)));
  EXPECT_NE(core::sha256_hex(other->bytes), hash);
}

TEST(emoji_image, storage_keys_take_only_the_two_emoji_types) {
  EXPECT_EQ(emoji_storage_key("ab", "image/gif").value(), "emoji/ab.gif");
  EXPECT_EQ(emoji_storage_key("ab", "image/webp").value(), "emoji/ab.webp");
  // The type must match exactly: other letter case, a trailing space and an empty text are
  // refused, and the error repeats the text as it was given.
  for (const char* type : {"image/WebP", "image/png", "", "image/gif "}) {
    auto key = emoji_storage_key("ab", type);
    ASSERT_FALSE(key) << type;
    EXPECT_EQ(key.error().display(), std::string("not an emoji content type: ") + type);
  }
}

// Import candidates name their pictures by path, so these tests need real files. The process id in
// the directory name keeps test processes running at the same time out of each other's files.
class emoji_import_matches_files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("emoji-import-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The hash of the converted bytes, not of the source. value() throws when the conversion fails,
  // so pass only pictures that convert.
  std::string hash_of(const Bytes& source) { return core::sha256_hex(process_emoji_image(source).value().bytes); }
  std::filesystem::path dir_;
};

TEST_F(emoji_import_matches_files, pictures_match_by_converted_hash_and_names_choose_the_shortcode) {
  const Bytes wave = testing::rgba_png_of(testing::noise_rgba(30, 30, 11));
  const Bytes party = testing::rgba_png_of(testing::noise_rgba(30, 30, 12));
  const auto wave_path = write("wave.png", wave);
  const auto party_path = write("party.png", party);
  const auto bmp_path = write("x.bmp", bmp_bytes());
  Bytes huge = wave;
  // Still the wave picture at its start, but one byte over the source limit. It is offered below
  // under the name "wave", so if the limit were not applied a match for k6 could appear.
  huge.resize(8'388'609, 0);
  const auto huge_path = write("huge.png", huge);
  // Maps a converted hash to the shortcodes that share the picture. For "Wave!" the answer is
  // "wave_3": "hello" is passed over although it stands first, and "wave_3" is taken although
  // "wave" follows it. The last entry has no shortcodes at all.
  const ExistingEmoji existing = {{hash_of(wave), {"hello", "wave_3", "wave"}},
                                  {hash_of(party), {"party_x", "partyx"}},
                                  {std::string(64, 'a'), {}}};
  // k2 and k3 share a name and a file and differ in name_match_only; the one that sets it gets no
  // match by picture. k4 to k6 are a missing file, a refused format and an oversized source: each
  // is left out without failing the whole call.
  std::vector<ImportEmojiCandidate> candidates = {
      {.key = "k1", .name = "Wave!", .name_match_only = false, .path = wave_path},
      {.key = "k2", .name = "party", .name_match_only = true, .path = party_path},
      {.key = "k3", .name = "party", .name_match_only = false, .path = party_path},
      {.key = "k4", .name = "zzz", .name_match_only = false, .path = dir_ / "missing.png"},
      {.key = "k5", .name = "x", .name_match_only = false, .path = bmp_path},
      {.key = "k6", .name = "wave", .name_match_only = false, .path = huge_path},
  };
  const auto matches = prepare_import_emoji_matches(candidates, existing);
  // The whole map is compared, so an extra entry for a candidate that should be left out fails the
  // test just as a missing one does.
  const std::map<std::string, std::string> expected = {{"k1", "wave_3"}, {"k3", "party_x"}};
  EXPECT_EQ(matches, expected);
  EXPECT_TRUE(prepare_import_emoji_matches(candidates, {}).empty());
  EXPECT_TRUE(prepare_import_emoji_matches({}, existing).empty());
}

}  // namespace
}  // namespace venlox::engine::emoji
