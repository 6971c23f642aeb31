// Read dismissals and activity reports for the push notifications of the user's other
// devices: the list a flush sends (order, the 64 kept, the seconds ago, the through point),
// the replies that count as success, and the table's life on the in-process testbed, where
// the 2 s wait runs on the outbox clock the test holds.
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "condition_wait.hpp"
#include "safety_fixture.hpp"
#include "venlox/core/ds/push_calls.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/safety/push_dismissal.hpp"

namespace venlox::engine::testing {

namespace {

using namespace std::chrono_literals;
using core::DismissConversation;
using safety::DismissalClock;
using safety::ReadThrough;

// A fixed "now" makes each elapsed time exact. It lies well after the clock's epoch, so the small
// subtractions in these tests stay on the positive side.
const DismissalClock::time_point kDismissNow = DismissalClock::time_point{} + 1000h;

// The elapsed time is rounded up to whole seconds and then one is added: 2300 ms becomes 3 and
// then 4, and exactly 1 s becomes 2.
TEST(push_dismissal, SecondsAgoRoundUpAndAddOne) {
  struct Case {
    DismissalClock::duration elapsed;
    std::uint32_t secs;
  };
  // The -5 s case is a read stamped later than now. It is held at the minimum of 1 and must not
  // turn into a huge unsigned number.
  for (const Case c : {Case{0ms, 1}, Case{500ms, 2}, Case{1s, 2}, Case{2300ms, 4}, Case{-5s, 1}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count());
    const auto list = safety::collect_read_dismissals({{"c", kDismissNow - c.elapsed}}, {}, kDismissNow);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].read_secs_ago, c.secs);
  }
  // 200 years of 365 days is 6,307,200,000 seconds, more than 32 bits can hold, so the value stops
  // at the maximum and doesn't wrap to a small number that would look recent.
  const auto ancient = safety::collect_read_dismissals({{"c", DismissalClock::time_point{}}}, {},
                                                       DismissalClock::time_point{} + std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(ancient.at(0).read_secs_ago, 4'294'967'295u);
}

TEST(push_dismissal, MostRecentFirstTiesByIdAtMost64) {
  std::map<std::string, DismissalClock::time_point> read_at;
  // "c00" is the oldest, read 70 seconds before now, and "c69" the newest, read one second before.
  for (int i = 0; i < 70; ++i) read_at[fmt::format("c{:02}", i)] = kDismissNow - std::chrono::seconds(70 - i);
  // Three reads at the same instant bring the total to 73 and leave their order to the ids. With
  // those three in front, 61 places remain for "c69" down to "c09".
  read_at["b-same"] = read_at["a-same"] = read_at["a"] = kDismissNow;
  const std::map<std::string, ReadThrough> through = {{"c69", {"2026-01-01T00:00:00Z", "m69"}}};
  const auto list = safety::collect_read_dismissals(read_at, through, kDismissNow);
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[0].conversation_id, "a") << "a proper prefix sorts first";
  EXPECT_EQ(list[1].conversation_id, "a-same");
  EXPECT_EQ(list[2].conversation_id, "b-same");
  EXPECT_EQ(list[3].conversation_id, "c69");
  EXPECT_EQ(list[3].through, (ReadThrough{"2026-01-01T00:00:00Z", "m69"}));
  EXPECT_FALSE(list[4].through);
  EXPECT_EQ(list.back().conversation_id, "c09") << "the 9 oldest of the 73 are left out";

  // "c69" was read 1 s ago and is sent as 2, "c68" 2 s ago as 3. A conversation without a through
  // point has no such key in the body.
  const auto body = core::dismiss_request_json({.user_id = "u1", .conversations = {list[3], list[4]}}).dump();
  EXPECT_EQ(body, R"({"user_id":"u1","conversations":[{"conversation_id":"c69","read_secs_ago":2,"through":)"
                  R"({"sent_at":"2026-01-01T00:00:00Z","message_id":"m69"}},{"conversation_id":"c68","read_secs_ago":3}]})");
}

TEST(push_dismissal, AFailedRequestsReadsComeBackWhereNothingNewerArrived) {
  safety::PendingDismissals entry;
  entry.read_at = {{"c1", kDismissNow}};                    // read again while the request was out
  entry.through = {{"c1", {"t-new", "m-new"}}};
  // "c1" is in both sets, and the newer read already in the entry keeps its time and its through
  // point as a pair. "c2" and "c3" exist only in the failed request and come back, "c2" without a
  // through point because it had none.
  safety::restore_failed_dismissals(entry, {{"c1", kDismissNow - 5s}, {"c2", kDismissNow - 4s}, {"c3", kDismissNow - 3s}},
                                    {{"c1", {"t-old", "m-old"}}, {"c3", {"t3", "m3"}}});
  EXPECT_EQ(entry.read_at, (std::map<std::string, DismissalClock::time_point>{
                               {"c1", kDismissNow}, {"c2", kDismissNow - 4s}, {"c3", kDismissNow - 3s}}));
  EXPECT_EQ(entry.through, (std::map<std::string, ReadThrough>{{"c1", {"t-new", "m-new"}}, {"c3", {"t3", "m3"}}}));

  // More than 64 after the merge: only the 64 most recently read stay, with their through points.
  safety::PendingDismissals crowded;
  std::map<std::string, DismissalClock::time_point> taken;
  std::map<std::string, ReadThrough> points;
  const auto base = DismissalClock::now();
  // With 70 reads and 64 places the six oldest, "c00" to "c05", are dropped, which makes "c06" the
  // oldest one kept.
  for (int i = 0; i < 70; ++i) {
    taken[fmt::format("c{:02}", i)] = base - std::chrono::seconds(70 - i);
    points[fmt::format("c{:02}", i)] = {"t", fmt::format("m{:02}", i)};
  }
  safety::restore_failed_dismissals(crowded, taken, points);
  ASSERT_EQ(crowded.read_at.size(), 64u);
  // Both maps have to be trimmed together, or through points would stay behind for conversations
  // that are no longer pending.
  ASSERT_EQ(crowded.through.size(), 64u);
  EXPECT_FALSE(crowded.read_at.contains("c05"));
  EXPECT_TRUE(crowded.read_at.contains("c06"));
  EXPECT_EQ(crowded.through.at("c06").message_id, "m06");
}

TEST(push_dismissal, RepliesThatCountAsSuccess) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The record may come as an object or as a positional array, and the count may be missing in
  // either form. When present it must fit an unsigned 32-bit integer, so -1 and 4294967296 are
  // refused, as is a repeated key.
  const Case cases[] = {
      {R"({"dismissed": 0})", true},   {"{}", true},  {R"({"dismissed": 3, "other": [1]})", true},
      {"[5]", true},                   {" [ ] ", true},                   {"not json", false}, {"", false}, {R"("dismissed")", false},
      {R"({"dismissed": -1})", false}, {R"({"dismissed": 4294967296})", false},
      {R"({"dismissed": 1, "dismissed": 2})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = core::decode_dismiss_response(c.body);
    EXPECT_EQ(read.has_value(), c.ok);
    if (!read) {
      // rfind with position 0 tests for a prefix. The text after it is left open.
      EXPECT_EQ(read.error().display().rfind("ds_post /v1/push/dismiss decode: ", 0), 0u);
    }
  }
}

// Replaces the outbox clock's sleep with one that lasts until release_ is set, so a test decides
// when a scheduled flush may go on and no real two-second wait is needed.
class push_dismissal_testbed : public SafetyTest {
 protected:
  void SetUp() override {
    SafetyTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check is needed
    // to avoid using a state that was not set up.
    if (HasFatalFailure()) return;
    core::outbox_slots(state()).clock().sleep = [this](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      // Counted on entry, so waits_ gives the number of sleeps started, whether or not they have
      // been released.
      waits_.fetch_add(1);
      asked_delay_.store(delay.count());
      // Polls every 5 ms and suspends between checks, so the executor stays free for other work
      // while the flush is held.
      while (!release_.load()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
        boost::system::error_code ignored;
        // A timer error goes into a variable and isn't thrown; the loop then simply looks at
        // release_ again.
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
    };
  }
  void TearDown() override {
    // The release has to come before the wait for tasks, because a flush still held in the sleep
    // above would never finish. The sleep also uses members of this fixture, so tasks must end
    // before it is destroyed.
    release_.store(true);
    state().wait_for_tasks(10s);
    SafetyTest::TearDown();
  }
  void read(const std::string& conversation, std::optional<ReadThrough> through) {
    safety::schedule_read_dismissal(handle(), kMlsUser, conversation, std::move(through));
  }
  std::vector<nlohmann::ordered_json> dismissals() {
    std::vector<nlohmann::ordered_json> out;
    on_world([&](testbed::DsWorld& world) { out = world.push_dismissals; });
    return out;
  }
  // Counts the user's reads still waiting to be sent, under the table's own lock because a flush
  // task may be working on the table at the same time.
  std::size_t pending() {
    auto table = safety::dismissal_table(state());
    std::lock_guard guard(table->lock);
    return table->users[kMlsUser].read_at.size();
  }
  std::atomic<bool> release_{false};
  std::atomic<int> waits_{0};
  std::atomic<long> asked_delay_{0};
};

TEST_F(push_dismissal_testbed, ReadsWithinTheWindowGoOutAsOneRequest) {
  read("c1", ReadThrough{"2026-01-01T00:00:01Z", "m1"});
  read("c1", ReadThrough{"2026-01-01T00:00:02Z", "m2"});
  // A read without a through point refreshes the conversation but doesn't erase the point already
  // stored, so "m2" is what goes out.
  read("c1", std::nullopt);  // keeps the through point of the read before
  read("c2", std::nullopt);
  // Set only after the last read, so the flush cannot leave while the test is still adding to the
  // table.
  release_.store(true);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return dismissals().size() == 1; }));
  EXPECT_EQ(waits_.load(), 1) << "one flush for the lot";
  // This is the delay the flush asked for, in milliseconds; the test itself doesn't wait that
  // long.
  EXPECT_EQ(asked_delay_.load(), 2000);
  const auto sent = dismissals().front();
  EXPECT_EQ(sent["user_id"], kMlsUser);
  EXPECT_EQ(sent["device_id"], kMlsDevice);
  ASSERT_EQ(sent["conversations"].size(), 2u);
  // The two reads may carry the same clock value, and then the id decides their order. Picking by
  // id keeps the test independent of that.
  const auto& c1 = sent["conversations"][0]["conversation_id"] == "c1" ? sent["conversations"][0] : sent["conversations"][1];
  const auto& c2 = sent["conversations"][0]["conversation_id"] == "c1" ? sent["conversations"][1] : sent["conversations"][0];
  EXPECT_EQ(c1["through"], (nlohmann::ordered_json{{"sent_at", "2026-01-01T00:00:02Z"}, {"message_id", "m2"}}));
  EXPECT_FALSE(c2.contains("through"));
  EXPECT_GE(c1["read_secs_ago"].get<int>(), 1);
  EXPECT_EQ(sent["dismissed"], 0) << "u1 belongs to neither conversation";
  // Checked without waiting, because the reads leave the table before the request goes out.
  EXPECT_EQ(pending(), 0u);
}

// Here the limit applies at the time of sending: all 70 reads are taken from the table, "c06" to
// "c69" are sent, and the rest are not kept for a later flush.
TEST_F(push_dismissal_testbed, SeventyReadsSendTheLatest64) {
  for (int i = 0; i < 70; ++i) read(fmt::format("c{:02}", i), std::nullopt);
  release_.store(true);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return dismissals().size() == 1; }));
  const auto sent = dismissals();
  const auto& conversations = sent.front()["conversations"];
  ASSERT_EQ(conversations.size(), 64u);
  std::set<std::string> ids;
  for (const auto& c : conversations) ids.insert(c["conversation_id"].get<std::string>());
  for (int i = 6; i < 70; ++i) EXPECT_TRUE(ids.contains(fmt::format("c{:02}", i))) << i;
  EXPECT_EQ(pending(), 0u) << "the 6 left out are dropped";
}

TEST_F(push_dismissal_testbed, AFailedFlushKeepsTheLatest64ForTheNextRead) {
  for (int i = 0; i < 70; ++i) read(fmt::format("c{:02}", i), std::nullopt);
  // The failing answer has to be in place before the release, or the flush could reach the service
  // first and succeed.
  answer_once(core::kPushDismissPath, 503, "busy");
  release_.store(true);
  ASSERT_TRUE(venlox::testing::wait_until([&] {
    return log_text().find("[push] read-notification dismiss failed (kept for the next read): ") != std::string::npos;
  }))
      << log_text();
  // Waited for separately from the log line, so the test doesn't depend on whether the log or the
  // refilled table comes first.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return pending() == 64; })) << pending();
  EXPECT_TRUE(dismissals().empty());
  const int waits_before = waits_.load();
  // The new read joins the 64 that were kept, making 65, so the oldest, "c06", falls out. The list
  // then runs from "new" through "c69" down to "c07".
  read("new", ReadThrough{"2026-02-01T00:00:00Z", "mn"});
  ASSERT_TRUE(venlox::testing::wait_until([&] { return dismissals().size() == 1; })) << "the next read starts a flush";
  // Exactly one more wait shows that the failed flush did not schedule a retry by itself. release_
  // is still set, so this wait ends at once.
  EXPECT_EQ(waits_.load(), waits_before + 1);
  const auto sent = dismissals();
  const auto& conversations = sent.front()["conversations"];
  ASSERT_EQ(conversations.size(), 64u);
  EXPECT_EQ(conversations[0]["conversation_id"], "new");
  EXPECT_EQ(conversations[1]["conversation_id"], "c69");
  EXPECT_EQ(conversations[63]["conversation_id"], "c07");
}

TEST_F(push_dismissal_testbed, ActivityReportsAndTheirReplies) {
  for (bool active : {true, false}) ASSERT_TRUE(run(safety::report_push_activity(handle(), kMlsUser, active)));
  std::vector<nlohmann::ordered_json> kept;
  on_world([&](testbed::DsWorld& world) { kept = world.push_activity; });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (nlohmann::ordered_json{{"user_id", kMlsUser}, {"active", true}, {"device", kMlsDevice}}));
  EXPECT_EQ(kept[1]["active"], false);
  // The body holds only the user and the state, so the device in the recorded entry above does not
  // come from the JSON.
  EXPECT_EQ(bodies_sent_to(core::kPushActivityPath).front(), R"({"user_id":"u1","active":true})");

  struct Case {
    std::string reply;
    bool ok;
  };
  // A 200 reply is not enough: the body must be an object whose status is "ok". Extra keys are
  // ignored, and any other status is reported as a decode error.
  for (const Case& c : {Case{R"({"status":"ok","extra":1})", true}, Case{R"({"status":"later"})", false},
                        Case{R"("ok")", false}, Case{"", false}, Case{"{}", false}}) {
    SCOPED_TRACE(c.reply);
    // Each prepared answer serves a single request, so it is set again for every case.
    answer_once(core::kPushActivityPath, 200, c.reply);
    auto reported = run(safety::report_push_activity(handle(), kMlsUser, true));
    EXPECT_EQ(reported.has_value(), c.ok);
    if (!reported) {
      EXPECT_EQ(reported.error().display().rfind("ds_post /v1/push/activity decode: ", 0), 0u);
    }
  }
  // The service refuses a report for a user other than the signed-in one, and its status reaches
  // the caller in the error text.
  auto refused = run(safety::report_push_activity(handle(), "someone-else", true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("403"), std::string::npos) << refused.error().display();
}

}  // namespace
}  // namespace venlox::engine::testing
