/*
 * Saves video posters under a content hash and reads them back, checking the result, the stored
 * row and the error text. A frame travels as base64 text through a poster maker, which yields a
 * blurhash, the size and perhaps a JPEG, and then into the video_poster_cache table. The tests
 * share one fixture that holds a ready-made frame and runs each task to its end. A test must open
 * the database before it saves or loads; only the last one leaves it closed, to see the refusal.
 */
#include <gtest/gtest.h>

#include "../../support/logged_state_fixture.hpp"
#include "../../support/picture_fixtures.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/engine/media/video_poster_cache.hpp"

namespace venlox::engine::media {
namespace {

class local_video_poster : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    frame_ = api::base64_encode(testing::png_of(testing::pattern(64, 48)));
  }
  // With no maker given, an empty one is passed on and the poster is still made from the frame.
  // Tests pass their own to force oversized JPEGs, throw, or record that it ran.
  core::CoreResult<VideoPoster> save(std::string hash, std::string frame, PosterMaker maker = {}) {
    return run(save_local_video_poster(state_, std::move(hash), std::move(frame), std::move(maker)));
  }
  // A failed load is recorded as a test failure and then also comes back as nullopt, so nullopt
  // alone does not prove that the row is missing.
  std::optional<VideoPoster> get(std::string hash) {
    auto loaded = run(get_local_video_poster(state_, std::move(hash)));
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : std::nullopt;
  }
  std::int64_t rows() {
    return **state_->db()->connection->query_optional_integer("SELECT count(*) FROM video_poster_cache");
  }
  std::string frame_;
};

TEST_F(local_video_poster, NothingCachedIsNullThenTheSavedPosterComesBack) {
  open_database();
  EXPECT_EQ(get("h1"), std::nullopt);
  EXPECT_EQ(video_poster_json(VideoPoster{.blurhash = "LKO2?U", .width = 1, .height = 2}).dump(),
            R"({"jpeg":null,"blurhash":"LKO2?U","width":1,"height":2})");
  auto saved = save("h1", frame_);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->width, 64u);
  EXPECT_EQ(saved->height, 48u);
  // A blurhash of 4 by 3 components takes 1 + 1 + 4 + 2 × 11 = 28 characters. Its first one
  // encodes (4 - 1) + (3 - 1) × 9 = 21, which is 'L' in base 83.
  EXPECT_EQ(saved->blurhash.size(), 28u);
  EXPECT_EQ(saved->blurhash.front(), 'L');
  ASSERT_TRUE(saved->jpeg_base64);
  EXPECT_EQ(get("h1"), *saved);
}

TEST_F(local_video_poster, ADataUrlAndBlanksAroundTheTextGiveTheSamePoster) {
  open_database();
  auto bare = save("bare", frame_);
  ASSERT_TRUE(bare) << bare.error().display();
  for (const std::string& frame : {"data:image/png;base64," + frame_, " \n\t" + frame_ + "\r\n  "}) {
    auto same = save("other", frame);
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ(*same, *bare);
  }
}

TEST_F(local_video_poster, TheFrameLengthLimitIsInclusive) {
  open_database();
  // Past the length check the text is still no image: its refusal comes from the decoder.
  const std::string at_limit(kPosterFrameLimit, 'A');
  auto passes = save("h", at_limit);
  ASSERT_FALSE(passes);
  EXPECT_TRUE(passes.error().display().starts_with("poster decode: ")) << passes.error().display();
  // The text is four characters over the limit, but the error counts only one, 8388609, because
  // the blanks at both ends are dropped before measuring.
  auto fails = save("h", "  " + at_limit + "A\n");
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().display(), "poster frame is 8388609 base64 bytes; the limit is 8388608");
  EXPECT_EQ(rows(), 0);
}

TEST_F(local_video_poster, AFrameThatFitsNoJpegIsStoredWithoutOne) {
  open_database();
  int encodings = 0;
  // Every JPEG is resized to one byte over the limit, so no attempt is accepted and the maker runs
  // through all 3 × 4 combinations before giving up on it.
  PosterMaker oversized = [&encodings](std::string frame) {
    return make_video_poster(frame, [&encodings](const RgbImage& image, int quality) {
      ++encodings;
      auto jpeg = encode_jpeg(image, quality);
      if (jpeg) jpeg->resize(kPosterJpegLimit + 1);
      return jpeg;
    });
  };
  auto saved = save("big", frame_, oversized);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(encodings, 12) << "three sizes at four qualities";
  EXPECT_FALSE(saved->jpeg_base64);
  EXPECT_EQ(saved->blurhash.size(), 28u);
  EXPECT_EQ(*state_->db()->connection->query_optional_integer(
                "SELECT jpeg IS NULL AND width = 64 AND height = 48 FROM video_poster_cache WHERE content_hash = 'big'"),
            1);
  EXPECT_EQ(video_poster_json(*get("big"))["jpeg"], nullptr);
}

TEST_F(local_video_poster, ASecondSaveReplacesTheRow) {
  open_database();
  ASSERT_TRUE(save("h", frame_));
  // Backdating the row makes the new timestamp visible even when both saves fall within the same
  // second.
  ASSERT_TRUE(state_->db()->connection->execute(
      "UPDATE video_poster_cache SET created_at = '2000-01-01 00:00:00' WHERE content_hash = 'h'"));
  auto second = save("h", api::base64_encode(testing::png_of(testing::pattern(30, 90))));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->width, 30u);
  EXPECT_EQ(get("h"), *second);
  EXPECT_EQ(rows(), 1);
  EXPECT_NE(state_->db()->connection->query_optional_text("SELECT created_at FROM video_poster_cache")->value_or(""),
            "2000-01-01 00:00:00");
}

TEST_F(local_video_poster, TheHashLengthIsCheckedByTheTable) {
  open_database();
  struct Case {
    std::size_t length;
    bool stored;
  } const cases[] = {{0, false}, {1, true}, {128, true}, {129, false}};
  // Each length gives a different hash, so the two accepted saves leave two separate rows.
  for (const auto& c : cases) {
    auto saved = save(std::string(c.length, 'h'), frame_);
    EXPECT_EQ(saved.has_value(), c.stored) << c.length;
    if (!c.stored) {
      EXPECT_TRUE(saved.error().display().starts_with("Database error: ")) << saved.error().display();
    }
  }
  EXPECT_EQ(rows(), 2);
}

TEST_F(local_video_poster, AFailedSaveKeepsTheEarlierRow) {
  open_database();
  auto first = save("h", frame_);
  ASSERT_TRUE(first);
  struct Case {
    std::string frame;
    PosterMaker maker;
    std::string error;
  };
  // The cases fail at successive stages: base64 decoding ('!' is symbol 33, at offset 2), image
  // decoding, and the maker itself, whose exception comes back as an error result.
  const std::vector<Case> cases = {
      {"AA!A", {}, "poster frame base64: Invalid symbol 33, offset 2."},
      {api::base64_encode(testing::png_claiming(60'000, 60'000)), {}, "poster decode: image is 60000 × 60000 pixels"},
      {frame_, [](std::string) -> PosterOutcome { throw std::runtime_error("decoder crashed"); },
       "poster task failed: decoder crashed"},
  };
  for (const auto& c : cases) {
    auto saved = save("h", c.frame, c.maker);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().display().starts_with(c.error)) << saved.error().display();
  }
  EXPECT_EQ(get("h"), *first);
}

TEST_F(local_video_poster, LockedAnswersNotSignedInAfterTheFrameWasMade) {
  bool made = false;
  PosterMaker maker = [&made](std::string frame) {
    made = true;
    return make_video_poster(frame);
  };
  // The maker runs before the database is needed, so the frame is processed even though the save
  // is then refused.
  auto saved = save("h", frame_, maker);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_TRUE(made);
  // Called directly because the get helper would count the expected error as a test failure.
  auto loaded = run(get_local_video_poster(state_, "h"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), core::CoreErrorCode::NotSignedIn);
}

}  // namespace
}  // namespace venlox::engine::media
