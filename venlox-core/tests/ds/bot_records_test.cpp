// The records of a group's bots as the delivery service sends them: every reading rule the
// answer is held to (required keys in order, repeats, unknown keys, the cap's range, the
// positional form) and the request's written form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "venlox/core/ds/bot_app_records.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {
namespace {

// Feeds literal JSON to the readers of the bot list and of the approval answer, and compares
// either the resulting records or the start of the error text. The first test is a table of bodies
// with an expected fault or none, the second reads one full answer field by field, and the last
// two pin the exact bytes that the writers produce. The host object below is spliced into larger
// bodies by the first two tests, so its values d1, t1, t2 and true must stay in step with the
// BotHostWire expected later.
constexpr const char* kBotHostJson =
    R"({"device_id":"d1","created_at":"t1","last_seen":"t2","certified":true})";

TEST(BotDirectoryRecords, TheAnswerIsReadByItsRulesOrRefusedWithTheFirstFault) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // the start of the message; none when it reads
  };
  // Stops right after the opening bracket of hosts, so a case appends its host entries and must
  // itself close the list, the bot and the bots array before it adds limit.
  const std::string bot_head = R"({"bots":[{"user_id":"b1","username":"helper","created_at":"t0","hosts":[)";
  // In the positional form a short array is reported by the index of the first required element it
  // lacks, not by its own size. A bot of two elements gives length 5, because the three optional
  // ones after username may be absent and created_at is at index 5. A host of three elements gives
  // length 3, the index of last_seen. An array that is too long is reported by its full size, here
  // 8.
  const Case cases[] = {
      {R"({"bots":[],"limit":3})", std::nullopt},
      {R"({"bots":[]})", "missing field `limit`"},
      {R"({})", "missing field `bots`"},
      {R"({"limit":2})", "missing field `bots`"},
      {R"({"bots":[],"bots":[],"limit":1})", "duplicate field `bots`"},
      {R"({"bots":[],"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"bots":[],"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"bots":[],"limit":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"bots":[],"limit":4294967295,"next":{"a":[1,2]}})", std::nullopt},
      {R"({"bots":[],"limit":1,"next":})", "expected value"},
      {R"({"bots":[["b1","helper"]],"limit":1})", "invalid length 5, expected struct BotWire with 7 elements"},
      {R"({"bots":[["b1","helper",null,null,null,"t0",[]]],"limit":1})", std::nullopt},
      {R"({"bots":[["b1","helper",null,null,null,"t0",[],"x"]],"limit":1})",
       "invalid length 8, expected fewer elements in array"},
      {R"([[],7])", std::nullopt},
      {R"([[]])", "invalid length 1, expected struct ListBotsResponse with 2 elements"},
      {R"("bots")", "invalid type: string \"bots\", expected struct ListBotsResponse"},
      {R"({"bots":[7],"limit":1})", "invalid type: integer `7`, expected struct BotWire"},
      {bot_head + R"({"device_id":"d1","created_at":"t1","last_seen":"t2"}]}],"limit":1})",
       "missing field `certified`"},
      {bot_head + R"({"device_id":"d1","created_at":"t1","certified":false}]}],"limit":1})",
       "missing field `last_seen`"},
      {bot_head + R"({"device_id":"d1","created_at":"t1","last_seen":"t2","certified":1}]}],"limit":1})",
       "invalid type: integer `1`, expected a boolean"},
      {bot_head + R"(["d1",null,"t1"]]}],"limit":1})", "invalid length 3, expected struct BotHostWire with 7 elements"},
      {bot_head + kBotHostJson + R"(]}],"limit":1} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"  \n", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto read = read_list_bots_response(c.body);
    if (!c.error) {
      EXPECT_TRUE(read) << c.body << ": " << read.error().text();
      continue;
    }
    // Ends the test at the first body that is wrongly accepted, because the checks below ask for
    // an error that a successful read does not have.
    ASSERT_FALSE(read) << c.body;
    // The table holds just the start of each message. The position that follows depends on the
    // body, so the next check only asks that one is given.
    EXPECT_TRUE(read.error().text().starts_with(*c.error)) << c.body << ": " << read.error().text();
    EXPECT_NE(read.error().text().find(" at line "), std::string::npos) << read.error().text();
  }
}

TEST(BotDirectoryRecords, EveryFieldKeepsWhatWasSentAndAbsentOptionalsStayAbsent) {
  // Keys arrive out of record order here, with limit before bots and hosts before user_id, so
  // fields have to be matched by name.
  const std::string body =
      R"({"limit":25,"bots":[{"hosts":[)" + std::string(kBotHostJson) +
      R"(,{"device_id":"d2","device_name":"Rack","created_at":"t3","last_seen":"t4","platform":"linux",)"
      R"("certified":false,"revoked_at":"t5","seen_by":"x"}],"user_id":"b1","username":"helper",)"
      R"("preferred_name":"","description":null,"created_by":"u-alice","created_at":"t0"}]})";
  auto read = read_list_bots_response(body);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->bots.size(), 1u);
  EXPECT_EQ(read->limit, 25u);
  const BotWire& bot = read->bots[0];
  EXPECT_EQ(bot.user_id, "b1");
  // An empty string that was sent stays a present value, while the null description checked next
  // becomes an absent one.
  EXPECT_EQ(bot.preferred_name, std::optional<std::string>(""));
  EXPECT_EQ(bot.description, std::nullopt);
  EXPECT_EQ(bot.created_by, std::optional<std::string>("u-alice"));
  ASSERT_EQ(bot.hosts.size(), 2u);
  // The name, platform and revocation time are left out of the expected value, so equality also
  // shows that keys the first host never sent read as absent.
  EXPECT_EQ(bot.hosts[0], (BotHostWire{.device_id = "d1", .created_at = "t1", .last_seen = "t2", .certified = true}));
  EXPECT_EQ(bot.hosts[1], (BotHostWire{.device_id = "d2",
                                       .device_name = "Rack",
                                       .created_at = "t3",
                                       .last_seen = "t4",
                                       .platform = "linux",
                                       .certified = false,
                                       .revoked_at = "t5"}));
}

TEST(BotDirectoryRecords, RequestsAreCompactWithEveryKeyInOrder) {
  std::string out = "prefix:";
  // The writer appends to the string it is given: the prefix survives, and the second request
  // follows the first with no separator.
  write_group_user_request(GroupUserRequest{.group_id = "g1", .user_id = std::nullopt}, out);
  write_group_user_request(GroupUserRequest{.group_id = "g\"2", .user_id = "u1"}, out);
  EXPECT_EQ(out, R"(prefix:{"group_id":"g1","user_id":null}{"group_id":"g\"2","user_id":"u1"})");
  EXPECT_EQ(api::to_wire_json(DeleteBotRequest{.bot_user_id = "b1", .user_id = "u1"}).dump(),
            R"({"bot_user_id":"b1","user_id":"u1"})");
}

// The answer to an App approval as the service writes it and the client reads it back: the
// tag alone when approved, the latest sequence with it when stale.
TEST(BotDirectoryRecords, TheAppApprovalAnswerIsWrittenAsItIsRead) {
  struct Case {
    ApproveBotAppResponse answer;
    const char* text;
  };
  // The approved case leaves latest unset, and its text then has no such key at all, where the
  // group request above writes an unset user_id as null.
  for (const Case& c : {Case{{.approved = true}, R"({"outcome":"approved"})"},
                        Case{{.approved = false, .latest = 7}, R"({"outcome":"stale","latest":7})"}}) {
    const std::string written = approve_bot_app_response_json(c.answer).dump();
    EXPECT_EQ(written, c.text);
    auto read = read_approve_bot_app_response(written);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.answer) << c.text;
  }
  EXPECT_FALSE(read_approve_bot_app_response(R"({"outcome":"stale"})")) << "a stale answer names the latest";
}

}  // namespace
}  // namespace venlox::core
