// Blocks and abuse reports against the testbed: the checks made before anything is sent,
// each answer of the service, the report that stands when the block after it fails, and
// what the service keeps (across a restart too).
#include "../../support/dm_fixture.hpp"
#include "venlox/core/ds/dm_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/dms/blocks.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::engine::dms {
namespace {

using testing::kMlsUser;

// Runs the block, unblock and report commands against the testbed and compares what the caller
// gets back, which bodies went out on a path, and which lists the service's world ends up with. An
// answer queued with answer_once has to be in place before the command it is meant for, and while
// it stands in, the world records nothing for that request. Bodies sent pile up over a test, so
// later counts include earlier requests. One test goes past the device's own checks to reach the
// service's, and the last needs no server at all.
class blocks_reports : public testing::DmTest {
 protected:
  // The argument order differs from report_user's: also_block is third here and last there, so
  // that the conversation and message can be left out. Left out, they are passed on as no value.
  core::CoreResult<void> report(std::string reported, std::string reason, bool also_block,
                                std::optional<std::string> conversation = {}, std::optional<std::string> message = {}) {
    return run(report_user(handle(), std::move(reported), std::move(reason), std::move(conversation),
                           std::move(message), also_block));
  }
  // Copies the list out on the world's side, so the result is a snapshot. Call it again after each
  // request whose effect is to be seen.
  std::vector<testbed::DsReport> reports() {
    std::vector<testbed::DsReport> out;
    on_world([&](testbed::DsWorld& world) { out = world.reports; });
    return out;
  }
  std::vector<testbed::DsBlock> blocks() {
    std::vector<testbed::DsBlock> out;
    on_world([&](testbed::DsWorld& world) { out = world.blocks; });
    return out;
  }
  // Adds to the service's clock offset, so calls accumulate and no test has to wait for real time
  // to pass.
  void move_clock(std::chrono::seconds by) {
    testbed_.on_server_thread([&](testbed::Server& s) { s.state().clock.offset += by; });
  }
};

TEST_F(blocks_reports, RefusalsMadeOnTheDeviceSendNothing) {
  struct Case {
    std::string what;
    std::function<core::CoreResult<void>()> call;
    std::string error;
  };
  // Reasons are matched with their case: "Spam" is as unknown as "rude". The last row breaks two
  // rules at once, self and reason, and so fixes that the self check comes first.
  const Case cases[] = {
      {"block self", [&] { return run(block_user(handle(), kMlsUser, kMlsUser)); }, "cannot block yourself"},
      {"report self", [&] { return report(kMlsUser, "spam", true); }, "cannot report yourself"},
      {"capitalised reason", [&] { return report("u2", "Spam", true); }, "unknown report reason"},
      {"unknown reason", [&] { return report("u2", "rude", false); }, "unknown report reason"},
      {"self before reason", [&] { return report(kMlsUser, "Spam", false); }, "cannot report yourself"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(text_of(result.error()), c.error) << c.what;
  }
  // The block path is looked at too, because three of the rows ask for a block along with the
  // report.
  for (auto path : {core::kBlocksAddPath, core::kReportsPath}) EXPECT_TRUE(bodies_sent_to(path).empty()) << path;
  EXPECT_TRUE(reports().empty());
}

TEST_F(blocks_reports, AnswersOfTheServiceForEachRequest) {
  struct Case {
    std::string_view path;
    unsigned status;
    std::string body;
    // Kept as a function so that the request goes out only after its answer has been queued in the
    // loop below.
    std::function<core::CoreResult<void>()> call;
    std::string error;  // empty: success
  };
  // A refusal's status and body are both copied into the error text. For a success the body does
  // not matter: an empty 204 and a 200 that is no JSON pass alike.
  const Case cases[] = {
      {core::kBlocksAddPath, 500, "down", [&] { return run(block_user(handle(), kMlsUser, "u2")); },
       "ds_post /v1/blocks/add 500 Internal Server Error: down"},
      {core::kBlocksAddPath, 204, "", [&] { return run(block_user(handle(), kMlsUser, "u2")); }, ""},
      {core::kBlocksAddPath, 200, "not json at all", [&] { return run(block_user(handle(), kMlsUser, "u2")); }, ""},
      {core::kBlocksRemovePath, 404, "gone", [&] { return run(unblock_user(handle(), kMlsUser, "u2")); },
       "ds_post /v1/blocks/remove 404 Not Found: gone"},
      {core::kReportsPath, 429, "slow", [&] { return report("u2", "other", false); },
       "ds_post /v1/reports 429 Too Many Requests: slow"},
      {core::kReportsPath, 200, "{}", [&] { return report("u2", "other", false); }, ""},
  };
  for (const auto& c : cases) {
    answer_once(c.path, c.status, c.body);
    auto result = c.call();
    if (c.error.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << c.path << " " << c.status << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(text_of(result.error()), c.error);
    }
  }
}

TEST_F(blocks_reports, AReportWithABlockThatFailsStandsAndSaysSo) {
  // Only the block path gets the 503. The report goes first and reaches the testbed itself, which
  // is why it is on file below although the command as a whole fails.
  answer_once(core::kBlocksAddPath, 503, "busy");
  auto result = report("u2", "harassment", true, "D1", "m1");
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()),
            "report sent; block failed: ds_post /v1/blocks/add 503 Service Unavailable: busy");
  const auto filed = reports();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].reason, "harassment");
  EXPECT_EQ(filed[0].conversation_id, "D1");
  EXPECT_EQ(filed[0].message_id, "m1");
  EXPECT_TRUE(blocks().empty());

  // A refused report asks for no block.
  answer_once(core::kReportsPath, 500, "x");
  // The 500 now hits the report, so the block step is not reached, and the count of block bodies
  // stays at the one sent by the first command.
  ASSERT_FALSE(report("u3", "spam", true));
  EXPECT_EQ(bodies_sent_to(core::kBlocksAddPath).size(), 1u) << "only the first attempt's";
}

TEST_F(blocks_reports, BodiesCarryEveryKeyAndTheServiceKeepsTheLists) {
  ASSERT_TRUE(report("u2", "spam", true));
  // Compared as text, so the order of the keys counts, and an absent conversation or message has
  // to be sent as null, not left out.
  EXPECT_EQ(bodies_sent_to(core::kReportsPath).back(),
            R"({"reporter_id":"u1","reported_id":"u2","reason":"spam","conversation_id":null,"message_id":null})");
  EXPECT_EQ(bodies_sent_to(core::kBlocksAddPath).back(), R"({"blocker_id":"u1","blocked_id":"u2"})");
  ASSERT_TRUE(run(block_user(handle(), kMlsUser, "u9")));
  ASSERT_TRUE(run(block_user(handle(), kMlsUser, "u2"))) << "blocking again is fine";

  auto listed = run(list_blocked_users(handle(), kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // u9 has no username in the answer, which is written as null. The time is the service's own, so
  // it is taken from the result instead of being spelled out.
  EXPECT_EQ(blocked_user_json((*listed)[0]).dump(),
            nlohmann::ordered_json({{"user_id", "u9"}, {"username", nullptr}, {"blocked_at", (*listed)[0].blocked_at}}).dump());
  EXPECT_EQ((*listed)[1].username, "bob");

  // Unblocking yourself is sent as asked; the service has nothing to lift.
  ASSERT_TRUE(run(unblock_user(handle(), kMlsUser, kMlsUser)));
  ASSERT_TRUE(run(unblock_user(handle(), kMlsUser, "u2")));
  auto after = run(list_blocked_users(handle(), kMlsUser));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].user_id, "u9");

  // Blocks and reports survive the service's restart.
  on_world([&](testbed::DsWorld& world) {
    // The world goes through text and back, so a field that is not written out or not read in
    // again shows up as a difference in the comparisons below.
    auto reloaded = testbed::world_from_json(nlohmann::json::parse(testbed::world_to_json(world).dump()));
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(reloaded->blocks, world.blocks);
    EXPECT_EQ(reloaded->reports, world.reports);
    EXPECT_EQ(reloaded->dm_channels, world.dm_channels);
  });
}

TEST_F(blocks_reports, IdenticalReportsWithinAMinuteFoldIntoOne) {
  ASSERT_TRUE(report("u2", "spam", false, "D1"));
  ASSERT_TRUE(report("u2", "spam", false, "D1"));
  EXPECT_EQ(reports().size(), 1u);
  // Each of these two differs from the first report in one field, the conversation or the reason,
  // so the count goes from 1 to 3.
  ASSERT_TRUE(report("u2", "spam", false, "D2"));
  ASSERT_TRUE(report("u2", "other", false, "D1"));
  EXPECT_EQ(reports().size(), 3u) << "another conversation or reason is another report";
  // 61 seconds is just past the minute, so the same report as the first is filed anew and makes
  // four.
  move_clock(std::chrono::seconds(61));
  ASSERT_TRUE(report("u2", "spam", false, "D1"));
  EXPECT_EQ(reports().size(), 4u);
}

TEST_F(blocks_reports, TheServiceJudgesWhoIsNamed) {
  // Posts a body directly, without the commands' own checks, so that a refusal seen here is the
  // service's. Any success gives 200, and an error that is no refusal gives 0, which matches none
  // of the rows.
  const auto status_of = [&](std::string_view path, const nlohmann::ordered_json& body) -> unsigned {
    auto posted = run(core::ds_post_only(handle(), std::string(path), core::RequestClass::Write, body));
    if (posted) return 200;
    const auto* refused = posted.error().downcast<core::DsRefused>();
    return refused ? refused->status : 0;
  };
  using core::BlockRequest;
  using core::ReportRequest;
  struct Case {
    std::string_view path;
    nlohmann::ordered_json body;
    unsigned status;
  };
  // Naming someone else as the one who acts gives 403, naming yourself as the target or a reason
  // not on the list gives 400, and an unknown user or DM gives 404. The last row would fit both
  // 403 and 404: the DM "none" does not exist, yet 403 is expected, so who is asking is judged
  // before the DM is looked up.
  const Case cases[] = {
      {core::kBlocksAddPath, api::to_wire_json(BlockRequest{.blocker_id = "u2", .blocked_id = "u3"}), 403},
      {core::kBlocksAddPath, api::to_wire_json(BlockRequest{.blocker_id = kMlsUser, .blocked_id = kMlsUser}), 400},
      {core::kBlocksRemovePath, api::to_wire_json(BlockRequest{.blocker_id = "u2", .blocked_id = kMlsUser}), 403},
      {core::kReportsPath, api::to_wire_json(ReportRequest{.reporter_id = "u2", .reported_id = "u3", .reason = "spam"}), 403},
      {core::kReportsPath, api::to_wire_json(ReportRequest{.reporter_id = kMlsUser, .reported_id = "u3", .reason = "Spam"}), 400},
      {core::kReportsPath, api::to_wire_json(ReportRequest{.reporter_id = kMlsUser, .reported_id = kMlsUser, .reason = "spam"}), 400},
      {core::kDmCreatePath, api::to_wire_json(core::CreateDmRequest{.id = "X", .creator_id = "u2", .member_ids = {"u3"}, .created_at = "t"}), 403},
      {core::kDmCreatePath, api::to_wire_json(core::CreateDmRequest{.id = "X", .creator_id = kMlsUser, .member_ids = {"nobody"}, .created_at = "t"}), 404},
      {core::kDmAcceptPath, api::to_wire_json(core::AcceptDmRequest{.dm_channel_id = "none", .user_id = kMlsUser, .accepted_at = "t"}), 404},
      {core::kDmLeavePath, api::to_wire_json(core::LeaveDmRequest{.dm_channel_id = "none", .user_id = "u2"}), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.path, c.body), c.status) << c.path << " " << c.body.dump();
  // The world began without any of these, so a refused request that still left something behind
  // would show here.
  EXPECT_TRUE(blocks().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(world_dms().empty());
}

TEST(blocks_reports_world, TheBlockCheckLooksBothWays) {
  testbed::DsWorld world;
  world.blocks.push_back({.blocker_id = "a", .blocked_id = "b", .blocked_at = "t"});
  struct Case {
    const char* x;
    const char* y;
    bool blocked;
  };
  // The one block is a against b. Asking for b and a finds it as well, while b with b is not
  // blocked, although b stands on one side of a block.
  const Case cases[] = {{"a", "b", true}, {"b", "a", true}, {"a", "c", false}, {"c", "b", false}, {"b", "b", false}};
  for (const auto& c : cases) EXPECT_EQ(testbed::users_block_each_other(world, c.x, c.y), c.blocked) << c.x << c.y;
}

}  // namespace
}  // namespace venlox::engine::dms
