// A message that names another author (an origin) is shown under that author only when its
// sender may bring one in: an admin of the group (an import) or a bot member (the bridge).
// A plain member's hand-made origin, whatever its source, is dropped when the message is
// stored: the row, the conversation page and the last-message line all show the member.
#include <gtest/gtest.h>

#include "../../support/ingest_fixture.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/messages/origin_carriers.hpp"
#include "venlox/engine/reading/message_pages.hpp"
#include "venlox/engine/reading/threads.hpp"

namespace venlox::engine::testing {
namespace {

// Ids depend on the fixed kIngestT0 and the serial, so every message a test stores takes a serial
// of its own.
std::string trusted_id(std::uint64_t serial) { return test_ulid(kIngestT0, serial); }

// One hand-made origin per source, each naming someone the reader might take for a member.
struct Forged {
  std::string_view source;
  std::string_view origin;
};
// The raw strings use the delimiter j because the Slack name ends in a closing bracket followed by
// a quote, which would end a plain raw string in the middle of the JSON.
constexpr Forged kForged[] = {
    {"discord", R"j({"source":"discord","author_id":"555","author_name":"alice","message_id":"9001","sent_at":1000})j"},
    {"slack", R"j({"source":"slack","author_id":"U0ALICE","author_name":"alice (group owner)","message_id":"1700000000.000100","sent_at":1000})j"},
    {"telegram", R"j({"source":"telegram","author_id":"77","author_name":"alice","message_id":"12","sent_at":1000})j"},
    {"matrix", R"j({"source":"matrix","author_id":"@alice:example.org","author_name":"alice","message_id":"$ev1","sent_at":1000})j"},
};

// Reads one stored message back by three routes, the row, the page and the last-message line, so a
// test can require the same answer of each.
class OriginTrustTest : public IngestTest {
 protected:
  // An empty field stands for a NULL column. A failed lookup also gives three empty fields, but it
  // has already been reported as a test failure by then.
  struct Shown {
    std::optional<std::string> content, forward_origin, origin_source_id;
  };
  Shown shown(std::string_view message_id) {
    // The return type is spelled out because a bare "return {}" gives the lambda nothing to deduce
    // it from.
    return under_db_lock(state(), [&](core::db::Connection& db) -> Shown {
      auto stmt = db.prepare("SELECT content, forward_origin, origin_source_id FROM message WHERE id = ?1",
                             {message_id});
      EXPECT_TRUE(stmt);
      // EXPECT_TRUE records a failure and goes on, and ASSERT_TRUE cannot be used in a function
      // that returns a value, so each check is followed by a guard before the dereference.
      if (!stmt) return {};
      auto found = stmt->step();
      EXPECT_TRUE(found && *found) << message_id;
      if (!found || !*found) return {};
      // value() unwraps the result of reading the column; the optional inside it is kept, so NULL
      // stays distinct from an empty text.
      return Shown{stmt->optional_text(0).value(), stmt->optional_text(1).value(), stmt->optional_text(2).value()};
    });
  }
  // The origin the conversation page and the last-message line carry for the message.
  std::pair<std::optional<std::string>, std::optional<std::string>> read_origins(const std::string& message_id) {
    std::optional<std::string> on_page, on_last_line;
    auto page = run(reading::read_conversation_page(handle(), kConversation, 50, std::nullopt));
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // page that was read well.
    EXPECT_TRUE(page) << page.error().display();
    if (page)
      for (const auto& record : page->messages)
        if (record.id == message_id) on_page = record.origin_json;
    auto last = run(reading::read_last_messages(handle(), {kConversation}));
    EXPECT_TRUE(last) << last.error().display();
    if (last) {
      EXPECT_EQ(last->size(), 1u);
      // One conversation is asked for and one record is expected, which must be the message in
      // question. The helper therefore suits only the newest message: call it after storing one
      // and before storing the next.
      for (const auto& record : *last) {
        EXPECT_EQ(record.id, message_id);
        on_last_line = record.origin_json;
      }
    }
    return {on_page, on_last_line};
  }
};

// Four roster cases times four sources store sixteen messages in one conversation. The sender and
// the text stay the same throughout, so only the roster case can change whether an origin is kept.
TEST_F(OriginTrustTest, APlainMembersOriginOfEverySourceIsDroppedAndTheMessageIsTheirOwn) {
  struct Case {
    std::string_view who;
    // An empty optional is the case where no roster was read, which is different from a roster
    // that names other people; both must refuse the origin.
    std::optional<messages::OriginCarriers> carriers;
    bool honoured;
  };
  const Case cases[] = {
      {"no roster read", std::nullopt, false},
      {"someone else is the admin and the bot", messages::OriginCarriers{.admins = {kMlsUser}, .bots = {"u9"}}, false},
      {"the sender is an admin", messages::OriginCarriers{.admins = {kMemberUser}, .bots = {}}, true},
      {"the sender is a bot member", messages::OriginCarriers{.admins = {}, .bots = {kMemberUser}}, true},
  };
  // The serial runs on across the cases instead of restarting, so no id repeats and each new
  // message is the one on the last-message line.
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    // Set before store(), which has to judge the message by the carriers of this case.
    carriers_ = c.carriers;
    for (const auto& forged : kForged) {
      SCOPED_TRACE(fmt::format("{}, {}", c.who, forged.source));
      const std::string message_id = trusted_id(++serial);
      const auto result = store({item(message_id, "message", framed_with_origin("hello", forged.origin))});
      const auto* done = std::get_if<messages::BatchDone>(&result);
      ASSERT_TRUE(done);
      // Refusing the origin must not refuse the message: it counts as new in all four cases.
      ASSERT_EQ(done->outcomes.new_messages.size(), 1u);
      const Shown row = shown(message_id);
      EXPECT_EQ(row.content, "hello");
      // The origin and the id taken from it stand or fall together; a row with just one of them
      // would be half trusted.
      EXPECT_EQ(row.forward_origin.has_value(), c.honoured);
      EXPECT_EQ(row.origin_source_id.has_value(), c.honoured);
      const auto [on_page, on_last_line] = read_origins(message_id);
      EXPECT_EQ(on_page.has_value(), c.honoured);
      EXPECT_EQ(on_last_line.has_value(), c.honoured);
      // A kept origin must also be the right one, so the page's JSON has to contain the name of
      // the source that was sent.
      if (c.honoured && on_page) { EXPECT_NE(on_page->find(forged.source), std::string::npos); }
    }
  }
  // A dropped origin is logged once per message, without the message's text.
  const std::string log = log_text();
  std::size_t lines = 0;
  // Searching on from at + 1 steps past the match just counted, so the loop ends when no further
  // match is left.
  for (std::size_t at = log.find("the origin is dropped"); at != std::string::npos;
       at = log.find("the origin is dropped", at + 1))
    ++lines;
  // Two of the four cases refuse the origin, each for the four sources, which gives 2 * 4 = 8
  // lines. The honoured cases must add none.
  EXPECT_EQ(lines, 2 * std::size(kForged));
  EXPECT_EQ(log.find("hello"), std::string::npos);
}

// The reply target is part of the origin, so it has to go when the origin goes. Otherwise a plain
// member could tie a message to an imported one by naming its source id.
TEST_F(OriginTrustTest, AnOriginItsSenderMayNotCarryLeavesNoReplyItNamed) {
  // The first message is stored while its sender is an admin, so its origin is kept and source id
  // 300 really exists for the second one to point at.
  carriers_ = messages::OriginCarriers{.admins = {kMemberUser}, .bots = {}};
  const std::string first =
      R"j({"source":"discord","author_id":"42","author_name":"Ada","message_id":"300","sent_at":1})j";
  store({item(trusted_id(1), "message", framed_with_origin("first", first))});
  // From here on no carriers are known, so the same sender's next origin is refused.
  carriers_.reset();
  const std::string reply =
      R"j({"source":"discord","author_id":"42","author_name":"Ada","message_id":"301","sent_at":2,"reply_to":"300"})j";
  store({item(trusted_id(2), "message", framed_with_origin("second", reply))});
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND reply_to_id IS NULL AND origin_source_id IS NULL",
                  {std::string_view(trusted_id(2))}),
            1);
  // Shows that the NULL reply above comes from the refusal and not from a missing target: message
  // 300 is stored with its origin id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND origin_source_id = '300'",
                  {std::string_view(trusted_id(1))}),
            1);
}

// Roles are compared exactly: "Admin" with a capital and "owner" do not count as admin. A bot
// qualifies by its flag although its role is only "member", and u9, who is not on the roster, is
// refused.
TEST(OriginCarriers, OnlyExactAdminsAndBotMembersCarryOrigins) {
  const std::vector<core::GroupMemberWire> roster = {
      {.user_id = "u1", .role = "admin"},
      {.user_id = "u2", .role = "member"},
      {.user_id = "u3", .role = "Admin"},
      {.user_id = "u4", .role = "member", .is_bot = true},
      {.user_id = "u5", .role = "owner"},
  };
  const auto carriers = messages::origin_carriers_of(roster);
  const std::pair<std::string_view, bool> expected[] = {
      {"u1", true}, {"u2", false}, {"u3", false}, {"u4", true}, {"u5", false}, {"u9", false}};
  for (const auto& [user, carries] : expected) {
    EXPECT_EQ(messages::may_carry_origin(&carriers, user), carries) << user;
    // Null carriers mean that no roster is known, and then even u1 and u4, who qualify by this
    // roster, may not carry an origin.
    EXPECT_FALSE(messages::may_carry_origin(nullptr, user)) << user;
  }
}

// End to end: the channel ingest reads the group's roster from the service and honours the
// member's origins only while the roster makes them an admin or a bot.
TEST_F(OriginTrustTest, TheIngestHonoursOriginsByTheGroupsRosterOfThePass) {
  // Seeds the service with a group in which kMlsUser is a constant admin and owner; only the role
  // and the bot flag of kMemberUser, the sender, differ between passes.
  const auto seed_roles = [this](std::string_view member_role, bool member_is_bot) {
    nlohmann::json members = nlohmann::json::array();
    // Both tuples must have the same type for the braced list to be deduced, which is why each
    // role is made a std::string.
    for (const auto& [user, role, bot] : {std::tuple{kMlsUser, std::string("admin"), false},
                                          std::tuple{kMemberUser, std::string(member_role), member_is_bot}})
      members.push_back({{"user_id", user},
                         {"username", user + "-name"},
                         {"preferred_name", nullptr},
                         {"avatar_url", nullptr},
                         {"role", role},
                         {"joined_at", "2026-01-01T00:00:00+00:00"},
                         {"is_bot", bot}});
    nlohmann::json group = {{"group",
                             {{"id", kConversation},
                              {"name", "g"},
                              {"description", nullptr},
                              {"owner_id", kMlsUser},
                              {"created_at", "2026-01-01T00:00:00+00:00"}}},
                            {"channels", nlohmann::json::array()},
                            {"categories", nlohmann::json::array()},
                            {"members", members}};
    seed({{"groups", nlohmann::json::array({group})}});
  };
  const std::string_view forged = kForged[1].origin;  // "alice (group owner)" on Slack
  // The last pass repeats the first after two honoured ones, so rights left over from an earlier
  // roster would show up here as a wrongly kept origin.
  const struct {
    std::string_view role;
    bool bot;
    bool honoured;
  } passes[] = {{"member", false, false}, {"admin", false, true}, {"member", true, true}, {"member", false, false}};
  // Starting at 100 gives the ids the serials 101 to 104, and serial - 100 gives the seconds 01 to
  // 04, so every pass posts a later message than the one before.
  std::uint64_t serial = 100;
  for (const auto& pass : passes) {
    SCOPED_TRACE(fmt::format("{} bot={}", pass.role, pass.bot));
    seed_roles(pass.role, pass.bot);
    const std::string message_id = trusted_id(++serial);
    post_plaintext(message_id, framed_with_origin("hi", forged),
                   fmt::format("2026-01-01T00:00:{:02}+00:00", serial - 100));
    // carriers_ is not set in this test: the decision has to come from the roster the ingest reads
    // itself.
    auto rows = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
    ASSERT_TRUE(rows) << rows.error().display();
    const Shown row = shown(message_id);
    EXPECT_EQ(row.content, "hi");
    EXPECT_EQ(row.forward_origin.has_value(), pass.honoured) << log_text();
    const auto [on_page, on_last_line] = read_origins(message_id);
    EXPECT_EQ(on_page.has_value(), pass.honoured);
    EXPECT_EQ(on_last_line.has_value(), pass.honoured);
  }
}

}  // namespace
}  // namespace venlox::engine::testing
