// Who a message addresses and which custom emoji it may carry: mention scanning and
// resolution, the push lists, the token scan (its shape rules and its bounded look-ahead)
// and the rewrite of tokens the sender may not use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/messages/mentions.hpp"

namespace venlox::engine::messages {
namespace {

// Both hashes have 64 characters of lower-case hex, the length a token needs. The second ends in a
// digit, so digits are covered as well as letters.
const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, 'b') + "0";

// Joins the parts without checking them, so tests can build malformed tokens with it.
std::string token(std::string_view name, std::string_view hash) {
  return "<:" + std::string(name) + ":" + std::string(hash) + ">";
}

TEST(mentions, NamesAndEveryone) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    bool everyone;
  };
  // Names come out in lower case with repeats kept, and dots, dashes and underscores at the end
  // are cut off. An @ right after a letter, a digit, a quote or a parenthesis starts no mention,
  // and code spans are passed over. Only the whole word "all" sets the flag: "@alligator" and
  // "@everyone" are ordinary names.
  const std::vector<Case> cases = {
      {"@Bob, @bob and @BOB.", {"bob", "bob", "bob"}, false},
      {"a@bob 1@bob (@bob) \"@bob\"", {}, false},
      {"@bob.", {"bob"}, false},
      {"@all", {}, true},
      {"hey @ALL!", {}, true},
      {"@alligator", {"alligator"}, false},
      {"`@all` and `@carol`", {}, false},
      {"```\n@dave\n```", {}, false},
      {"all @everyone", {"everyone"}, false},
      {"@Ünï.cødé- x", {"ünï.cødé"}, false},
      {"@ @_ @x_y_", {"x_y"}, false},
      {"**@bob** and _@carol_", {"bob", "carol"}, false},
      {"@bob@carol", {"bob"}, false},
      {"x\n@erin", {"erin"}, false},
  };
  for (const auto& c : cases) {
    const auto scan = parse_mentions(c.text);
    EXPECT_EQ(scan.names, c.names) << c.text;
    EXPECT_EQ(scan.everyone, c.everyone) << c.text;
  }
}

TEST(mentions, ResolutionAndTarget) {
  // One user is really named "everyone", which shows that this word is resolved like other names.
  // Another has no name at all and must not disturb the matching.
  const std::vector<MemberRecord> records = {
      {"u-me", std::string("Me")}, {"u-bob", std::string("Bob")}, {"u-none", std::nullopt}, {"u-eve", std::string("everyone")}};
  const auto members = other_members(records, "u-me");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].username, "") << "a missing username becomes empty";

  // Three mentions of the same name give one id: the scan keeps repeats and the resolution drops
  // them.
  EXPECT_EQ(resolve_mentions(parse_mentions("@Bob, @bob and @BOB.").names, members), std::vector<std::string>{"u-bob"});
  EXPECT_TRUE(resolve_mentions(parse_mentions("@me").names, members).empty()) << "the sender is not a member entry";
  EXPECT_EQ(resolve_mentions(parse_mentions("@everyone @bob").names, members),
            (std::vector<std::string>{"u-bob", "u-eve"}))
      << "member order, not mention order";

  // "@all" outranks a name beside it: the target is everyone and bob is not listed separately.
  EXPECT_EQ(mention_target(parse_mentions("@all @bob"), members), MentionTarget(MentionEveryone{}));
  EXPECT_EQ(mention_target(parse_mentions("@bob"), members), MentionTarget(MentionUsers{{"u-bob"}}));
  EXPECT_EQ(mention_target(parse_mentions("@nobody"), members), MentionTarget(MentionNobody{}));
  // No mention and no members, as well as a name nobody has, give MentionNobody and not an empty
  // list of users.
  EXPECT_EQ(mention_target(parse_mentions(""), {}), MentionTarget(MentionNobody{}));
}

TEST(mentions, PushListsAndIdWalk) {
  const std::vector<std::string> ids = {"a", "b"};
  // Absent and empty are different answers. With true, false both lists are absent. With the
  // second argument true, push_to is present but empty, and the first argument decides whether the
  // ids go out as push_mentions.
  auto forwarded = push_mention_lists(true, false, ids);
  EXPECT_FALSE(forwarded.push_to);
  EXPECT_FALSE(forwarded.push_mentions);
  auto with = push_mention_lists(true, true, ids);
  EXPECT_EQ(with.push_to, std::vector<std::string>{});
  EXPECT_EQ(with.push_mentions, ids);
  auto without = push_mention_lists(false, true, ids);
  EXPECT_EQ(without.push_to, std::vector<std::string>{});
  EXPECT_FALSE(without.push_mentions);

  const std::vector<std::string> walk = {"me", "x", "me", "y"};
  // The cursor holds the position between calls, so it must start at 0 and be kept for the whole
  // walk. Own ids are skipped, both at the start and in the middle.
  std::size_t cursor = 0;
  std::vector<std::string> seen;
  while (auto id = next_other_id(walk, cursor, "me")) seen.push_back(*id);
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
}

TEST(mentions, EmojiTokenShapes) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t tokens;
  };
  // A shortcode has 2 to 32 bytes in lower case and a hash exactly 64 lower-case hex digits; each
  // limit is tried on both sides. In the false-start cases the scan has to try again at the next
  // "<:", or it would lose the good token that follows a broken one.
  const std::vector<Case> cases = {
      {"31-byte shortcode", token(std::string(31, 'a'), kHashA), 1},
      {"32-byte shortcode", token(std::string(32, 'a'), kHashA), 1},
      {"33-byte shortcode", token(std::string(33, 'a'), kHashA), 0},
      {"2-byte shortcode", token("ab", kHashA), 1},
      {"1-byte shortcode", token("a", kHashA), 0},
      {"upper-case hex", token("ok", std::string(63, 'a') + "A"), 0},
      {"63-digit hash", token("ok", std::string(63, 'a')), 0},
      {"65-digit hash", token("ok", std::string(65, 'a')), 0},
      {"upper-case shortcode", token("Ok", kHashA), 0},
      {"two in a row", token("ab", kHashA) + token("cd", kHashB), 2},
      {"a false start before a token", "<:x" + token("ab", kHashA), 1},
      {"a token inside a broken one", "<:ab:" + token("cd", kHashA), 1},
      {"no closing bracket", "<:ab:" + kHashA, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find_custom_emoji_tokens(c.text).size(), c.tokens) << c.name;

  const std::string text = "hi " + token("party_1", kHashA) + "!";
  const auto found = find_custom_emoji_tokens(text);
  ASSERT_EQ(found.size(), 1u);
  // The last two values are byte offsets, the end being one past the closing bracket: the token
  // starts at 3, takes 2 + 7 + 1 + 64 + 1 = 75 bytes and ends at 78, where the "!" stands.
  EXPECT_EQ(found[0], (CustomEmojiToken{"party_1", kHashA, 3, 3 + 2 + 7 + 1 + 64 + 1}));
}

TEST(mentions, UnusableTokensBecomePlainShortcodes) {
  const std::string text = "a " + token("yes", kHashA) + " b " + token("no", kHashB) + " c";
  // The list holds usable hashes. A token whose hash is missing from it shrinks to its shortcode
  // between colons, and the text around it stays as it was.
  EXPECT_EQ(rewrite_custom_emoji(text, {kHashA}), "a " + token("yes", kHashA) + " b :no: c");
  EXPECT_EQ(rewrite_custom_emoji(text, {}), "a :yes: b :no: c");
  EXPECT_EQ(rewrite_custom_emoji("plain <: text", {}), "plain <: text");
}

// The usable-emoji read against a session that cannot reach any delivery service.
class mentions_emoji_read : public testing::LoggedStateTest {
 protected:
  std::string filter(std::string text) {
    // The coroutine runs on the runtime's executor while get() blocks the test thread until it is
    // done. An exception thrown inside it comes out of get().
    return boost::asio::co_spawn(runtime_.executor(), filter_custom_emoji(std::move(text), "u1", state_),
                                 boost::asio::use_future)
        .get();
  }
};

// The start of the log line up to the cause of the failure, which the tests do not pin down.
constexpr std::string_view kLookupFailed = "[emoji] usable-emoji lookup failed; custom emoji go out as plain shortcodes: ";

TEST_F(mentions_emoji_read, AFailedReadMakesEveryTokenPlainAndLogsOnce) {
  // Two tokens, so that a lookup or a log line for each token would show up as a second line.
  const std::string text = token("mine", kHashA) + " and " + token("again", kHashA);
  EXPECT_EQ(filter(text), ":mine: and :again:");
  const auto log = log_text();
  const auto first = log.find(kLookupFailed);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(kLookupFailed, first + 1), std::string::npos) << log;
}

TEST_F(mentions_emoji_read, TextWithoutATokenReadsNothing) {
  // Both "<:" here are false starts: a blank follows the first, and the second has a one-letter
  // name and no hash. An opening alone must not trigger the read.
  EXPECT_EQ(filter("no tokens <: here <:a:"), "no tokens <: here <:a:");
  EXPECT_EQ(log_text().find(kLookupFailed), std::string::npos) << "no read was attempted";
}

// The usable-emoji read against the testbed: the emoji of the groups the signed-in sender
// belongs to are usable, those of other groups are not.
class mentions_usable_emoji : public testing::MlsTestbedTest {
 protected:
  void add_group_with_emoji(const std::string& member, const std::string& hash) {
    on_world([&](testbed::DsWorld& w) {
      // The group id is made from the member, so a second call for the same member would replace
      // the first group.
      testbed::DsGroup g;
      g.group.id = "g-" + member;
      g.members.push_back(core::GroupMemberWire{member, std::nullopt, std::nullopt, std::nullopt, "member", "", false});
      // The emoji is named "e" in each group, unlike the shortcodes in the test's text. A token is
      // thus judged by its hash and not by its name.
      g.emoji.push_back(core::CustomEmojiWire{g.group.id, "G", "e", hash, "image/png", false, 1, member});
      w.groups[g.group.id] = std::move(g);
    });
  }
  std::string filter(std::string text) {
    return run(filter_custom_emoji(std::move(text), testing::kMlsUser, handle()));
  }
};

TEST_F(mentions_usable_emoji, OnlyTheSendersUsableEmojiStay) {
  add_group_with_emoji(testing::kMlsUser, kHashA);
  add_group_with_emoji("u-other", kHashB);
  const std::string text = token("mine", kHashA) + " " + token("theirs", kHashB);
  EXPECT_EQ(filter(text), token("mine", kHashA) + " :theirs:");
  // One read serves both tokens. The count is checked again after the text without a token, so it
  // must stay at 1.
  EXPECT_EQ(bodies_sent_to("/v1/read/emoji").size(), 1u);
  EXPECT_EQ(filter("no token <:here"), "no token <:here");
  EXPECT_EQ(bodies_sent_to("/v1/read/emoji").size(), 1u) << "a text without a token reads nothing";
}

}  // namespace
}  // namespace venlox::engine::messages
