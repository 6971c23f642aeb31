// Emoji shortcodes from source names, the order emoji claim them, and their planning.
#include <gtest/gtest.h>

#include <fstream>

#include "scratch_dir.hpp"
#include "venlox/import/plan_builder.hpp"
#include "venlox/import/shortcode.hpp"

namespace venlox::import {
namespace {

// ASCII letters are lowered, each run of other characters except digits becomes one underscore,
// underscores at the ends go, and the result holds at most 32 characters.
TEST(Shortcode, NormalizesNames) {
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  // 31 characters: with " z" added the normalized text has 33, the cut to 32 leaves a trailing
  // underscore, and dropping it brings back the 31.
  const std::string thirty_one = "abcdefghijklmnopqrstuvwxyzABCDE";
  // An empty result means that nothing usable was left. "X!" still gives "x" here; it is the
  // planning that turns a single character down.
  const std::pair<std::string, std::string> cases[] = {
      {"Party Parrot!", "party_parrot"},
      {"__x--y__", "x_y"},
      {"Café", "caf"},
      {"a1_B2", "a1_b2"},
      {"日本語", ""},
      {"a日本b", "a_b"},
      {forty, "abcdefghijklmnopqrstuvwxyzabcdef"},
      {thirty_one + " z", "abcdefghijklmnopqrstuvwxyzabcde"},  // the cut ends on "_", which goes
      {"X!", "x"},
      {"", ""},
      {"___", ""},
      {"Wave!", "wave"},
      {"café au lait", "caf_au_lait"},
      {"A1-b2", "a1_b2"},
      {"!!!", ""},
      {"abcdefghijklmnopqrstuvwxyz_12345_x", "abcdefghijklmnopqrstuvwxyz_12345"},
      {"abcdefghijklmnopqrstuvwxyz_1234_x", "abcdefghijklmnopqrstuvwxyz_1234"},
  };
  for (const auto& [name, shortcode] : cases) EXPECT_EQ(normalize_shortcode(name), shortcode) << name;
}

// Uses decide first, whatever the ids. On a tie, a name that already is its own shortcode goes
// ahead of one that has to be changed, and after that the smaller id wins.
TEST(Shortcode, ClaimOrderPrefersUseThenPlainNamesThenSmallerIds) {
  const auto emoji = [](std::string id, std::string name, std::uint64_t uses) {
    return ExportEmoji{std::move(id), std::move(name), std::nullopt, std::nullopt, uses, false};
  };
  struct Case {
    ExportEmoji a, b;
    bool a_first;
  };
  // 99 goes before 100 because ids compare as numbers. The last case compares equal emoji and has
  // to be false, since neither may sort before itself.
  const Case cases[] = {
      {emoji("9", "x", 1), emoji("1", "x", 2), false},
      {emoji("9", "x", 3), emoji("1", "x", 2), true},
      {emoji("9", "plain_name", 2), emoji("1", "Not Plain", 2), true},
      {emoji("1", "Not Plain", 2), emoji("9", "plain_name", 2), false},
      {emoji("99", "a", 0), emoji("100", "a", 0), true},
      {emoji("100", "a", 0), emoji("99", "a", 0), false},
      {emoji("12", "a", 0), emoji("13", "a", 0), true},
      {emoji("12", "a", 0), emoji("12", "a", 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(emoji_plan_order(c.a, c.b), c.a_first) << c.a.id << "/" << c.a.name << " vs " << c.b.id << "/" << c.b.name;
}

// Plans nothing but emoji: the export has a source id and no channels, roles or people, so a test
// sees only how shortcodes are given out.
class EmojiPlanning : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = venlox::testing::scratch_dir("import", "emoji");
    std::ofstream(folder_ / "image.png") << "png";
    // A folder with an image's name, for the case where the path exists but is not a file.
    std::filesystem::create_directory(folder_ / "folder.png");
  }
  // All emoji made here share one existing image, so the image is never the reason that one of
  // them gets no shortcode.
  ExportEmoji local(std::string id, std::string name, std::uint64_t uses = 0) const {
    return ExportEmoji{std::move(id), std::move(name), std::nullopt, LocalMedia{folder_ / "image.png"}, uses, false};
  }
  // The list is taken by value, so moving out of it leaves the caller's emoji intact. The map is
  // keyed by id: the order of the list has no effect on the plan, and of two emoji with the same
  // id only the first is kept.
  std::vector<PlannedEmoji> plan(std::vector<ExportEmoji> emoji, const ImportTargetState& target = {}) const {
    ParsedExport source;
    source.source_id = "1";
    for (auto& e : emoji) source.emoji.emplace(e.id, std::move(e));
    return build_import_plan(source, target).emoji;
  }
  std::filesystem::path folder_;
};

TEST_F(EmojiPlanning, CollisionsAreRenamedInClaimOrder) {
  // Both long names have exactly 32 characters, so neither has room for a suffix.
  const std::string long_name(32, 'q');
  const std::string long_with_underscore = std::string(29, 'r') + "_rr";
  const auto planned = plan({local("200", "party parrot"), local("30", "Party-Parrot"), local("5", "party"),
                             local("6", "party", 1), local("7", long_name), local("8", long_name),
                             local("9", long_with_underscore), local("10", long_with_underscore), local("11", "X!")});
  struct Expected {
    std::string id;
    std::optional<std::string> shortcode;
    std::optional<EmojiNote> note;
  };
  // Listed in claim order: 6 has a use, 5 to 10 have plain names, and 11, 30 and 200 have to be
  // changed. For 8 the name is cut to 30 characters before "_2". For 10 that cut ends on an
  // underscore, which is dropped, so the result has 29 letters and the suffix.
  const Expected expected[] = {
      {"6", "party", std::nullopt},  // used once: claims first
      {"5", "party_2", EmojiNote{EmojiNote::renamed, "party"}},
      {"7", long_name, std::nullopt},
      {"8", std::string(30, 'q') + "_2", EmojiNote{EmojiNote::renamed, long_name}},
      {"9", long_with_underscore, std::nullopt},
      {"10", std::string(29, 'r') + "_2", EmojiNote{EmojiNote::renamed, long_with_underscore}},
      {"11", std::nullopt, EmojiNote{EmojiNote::no_valid_shortcode, {}}},
      {"30", "party_parrot", std::nullopt},  // neither name is its own shortcode: the smaller id wins
      {"200", "party_parrot_2", EmojiNote{EmojiNote::renamed, "party_parrot"}},
  };
  // Stops on a different size, since the loop reads both lists by the same index.
  ASSERT_EQ(planned.size(), std::size(expected));
  for (std::size_t i = 0; i < planned.size(); ++i) {
    EXPECT_EQ(planned[i].source_id, expected[i].id) << i;
    EXPECT_EQ(planned[i].shortcode, expected[i].shortcode) << expected[i].id;
    EXPECT_EQ(planned[i].note, expected[i].note) << expected[i].id;
    EXPECT_FALSE(planned[i].exists);
  }
}

// The uses fall from 9 to 5, so these five claim before emoji 6, which has none. If one of them
// took "party", emoji 6 would be renamed to "party_2".
TEST_F(EmojiPlanning, ImagesThatAreNotLocalFilesTakeNoShortcode) {
  ExportEmoji remote{"1", "party", std::nullopt, RemoteMedia{"https://cdn.example/1.png"}, 9, false};
  // An image inside an archive is reported as missing here, whereas an attachment inside an
  // archive counts as present in the history summary.
  ExportEmoji archived{"2", "party", std::nullopt, ArchivedMedia{folder_ / "export.zip", "emoji/2.png"}, 8, false};
  ExportEmoji none{"3", "party", std::nullopt, std::nullopt, 7, false};
  ExportEmoji missing{"4", "party", std::nullopt, LocalMedia{folder_ / "absent.png"}, 6, false};
  ExportEmoji folder{"5", "party", std::nullopt, LocalMedia{folder_ / "folder.png"}, 5, false};
  const auto planned = plan({remote, archived, none, missing, folder, local("6", "party")});
  const EmojiNote::Kind notes[] = {EmojiNote::image_remote, EmojiNote::image_missing, EmojiNote::image_missing,
                                   EmojiNote::image_missing, EmojiNote::image_missing};
  ASSERT_EQ(planned.size(), 6u);
  // Covers only the five without a usable image; the sixth is checked on its own below.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(planned[i].shortcode, std::nullopt) << planned[i].source_id;
    ASSERT_TRUE(planned[i].note) << planned[i].source_id;
    EXPECT_EQ(planned[i].note->kind, notes[i]) << planned[i].source_id;
  }
  // None of them took "party" from the one emoji that can have it.
  EXPECT_EQ(planned[5].shortcode, "party");
  EXPECT_EQ(planned[5].note, std::nullopt);
  EXPECT_EQ(planned[1].image, archived.image);  // copied as it was
}

TEST_F(EmojiPlanning, AliasesFollowTheirTargetAndTheGroupKeepsWhatItHas) {
  // The three aliases point to an emoji with a shortcode, to one that cannot get a shortcode, and
  // to an id that does not exist.
  ExportEmoji alias_of_plain = local("20", "parrot alias");
  alias_of_plain.alias_of = "10";
  ExportEmoji alias_of_invalid = local("21", "bad alias");
  alias_of_invalid.alias_of = "11";
  ExportEmoji alias_of_nothing = local("22", "lost alias");
  alias_of_nothing.alias_of = "404";
  ImportTargetState target;
  target.existing_emoji = {"Taken"};
  // Pairs a source id with the shortcode the group already uses for it, so emoji 12 is matched by
  // id and not by name.
  target.known_emoji = {{"12", "kept_code"}};
  ExportEmoji known{"12", "whatever", std::nullopt, RemoteMedia{"https://cdn.example/12.png"}, 0, false};
  const auto planned = plan({local("10", "parrot"), local("11", "?"), known, local("13", "taken"), alias_of_plain,
                             alias_of_invalid, alias_of_nothing},
                            target);
  ASSERT_EQ(planned.size(), 7u);
  // Names that are their own shortcode claim first: 10, 12, 13, then "?".
  EXPECT_EQ(planned[0].source_id, "10");
  EXPECT_EQ(planned[0].shortcode, "parrot");
  EXPECT_EQ(planned[1].source_id, "12");
  EXPECT_EQ(planned[1].shortcode, "kept_code");  // whatever its image and name
  EXPECT_TRUE(planned[1].exists);
  EXPECT_EQ(planned[1].note, std::nullopt);
  EXPECT_EQ(planned[2].source_id, "13");
  EXPECT_EQ(planned[2].shortcode, "taken_2");  // the group's own shortcodes are taken, ignoring case
  EXPECT_EQ(planned[2].note, (EmojiNote{EmojiNote::renamed, "taken"}));
  // "?" normalizes to an empty text, so this emoji has no shortcode to offer its alias 21.
  EXPECT_EQ(planned[3].source_id, "11");
  EXPECT_EQ(planned[3].note, (EmojiNote{EmojiNote::no_valid_shortcode, {}}));
  // The aliases, after every plain emoji.
  EXPECT_EQ(planned[4].source_id, "20");
  EXPECT_EQ(planned[4].alias_of, "parrot");
  // An alias gets a shortcode from its own name, separate from the one it points to.
  EXPECT_EQ(planned[4].shortcode, "parrot_alias");
  EXPECT_EQ(planned[5].source_id, "21");
  // The target has no shortcode, so its name stands in. "bad alias" could be normalized, but an
  // alias without a usable target takes no shortcode.
  EXPECT_EQ(planned[5].alias_of, "?");
  EXPECT_EQ(planned[5].shortcode, std::nullopt);
  EXPECT_EQ(planned[5].note, (EmojiNote{EmojiNote::alias_target_missing, {}}));
  EXPECT_EQ(planned[6].alias_of, "404");  // no such emoji: the id itself
  EXPECT_EQ(planned[6].note, (EmojiNote{EmojiNote::alias_target_missing, {}}));
}

}  // namespace
}  // namespace venlox::import
