// The outbox flush: how passes merge into one summary, and the gate and its pass against the
// in-process testbed (messages left unsent by failed posts go out in (sent_at, id) order,
// flushes started together share one summary and post each message once, a message another
// process holds is skipped for a re-drain), and the re-drain's single scheduling and its end
// with the program's.
#include "../../support/outbox_send_fixture.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;
using outbox::OutboxFlushSummary;

TEST(flush_outbox_merge, EachIdIsReportedOnceAndDeliveredWins) {
  // The braces fill the summary's lists by position: delivered, failed, edits delivered, edits
  // failed.
  struct Case {
    std::string name;
    OutboxFlushSummary accumulated;
    OutboxFlushSummary pass;
    OutboxFlushSummary expected;
  };
  // In the second case a and b had failed and the pass delivers a, so a moves over and b stays. In
  // the third a was already delivered, so its later failure is ignored and only c is added. The
  // last case adds c behind a and b and does not move b.
  const std::vector<Case> cases = {
      {"first pass into nothing drops repeats", {}, {{"a", "a"}, {"b", "b"}, {"e"}, {"f", "f"}}, {{"a"}, {"b"}, {"e"}, {"f"}}},
      {"a later delivery leaves the failed list", {{}, {"a", "b"}, {}, {"e"}}, {{"a"}, {}, {"e"}, {}}, {{"a"}, {"b"}, {"e"}, {}}},
      {"a later failure of a delivered id is not listed", {{"a"}, {}, {"e"}, {}}, {{}, {"a", "c"}, {}, {"e"}}, {{"a"}, {"c"}, {"e"}, {}}},
      {"delivered ids keep their first place", {{"a", "b"}, {}, {}, {}}, {{"b", "c"}, {}, {}, {}}, {{"a", "b", "c"}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    OutboxFlushSummary merged = c.accumulated;
    outbox::merge_run_pairs(merged, c.pass);
    EXPECT_EQ(merged, c.expected) << c.name;
  }
}

TEST(flush_outbox_merge, TheReplyHasTheFourListsInOrder) {
  // The text is compared whole, so the order of the keys counts. Sorting them by name would put
  // edits_delivered ahead of failed. Empty lists are written out, not left out.
  EXPECT_EQ(outbox::flush_summary_json({}).dump(),
            R"({"delivered":[],"failed":[],"edits_delivered":[],"edits_failed":[]})");
  EXPECT_EQ(outbox::flush_summary_json({{"a"}, {"b", "c"}, {}, {"d"}}).dump(),
            R"({"delivered":["a"],"failed":["b","c"],"edits_delivered":[],"edits_failed":["d"]})");
}

// The tests first leave messages queued through fail_send, then run passes and compare the summary
// with what the service received.
class FlushOutboxTest : public OutboxSendTest {
 protected:
  // A message whose one post was answered 503, so it stays 'failed' with its seal stored.
  void fail_send(const std::string& id, const std::string& text) {
    // Answers one post only. The control is used up when this helper returns, so the next post of
    // the message is accepted.
    answer(503, R"({"error":"unavailable"})", 1);
    outbox::RetryOptions once;
    // Reporting no route stops the send from retrying the 503, so the message is posted once and
    // left as 'failed'.
    once.probe = [] { return outbox::NetworkConditions{.route_table = outbox::RouteTable::None}; };
    ASSERT_FALSE(send(request(text, id), once));
    ASSERT_EQ(send_state(id), "failed");
  }
  core::CoreResult<OutboxFlushSummary> flush() { return run(outbox::flush_outbox(handle())); }
  // Counts every post of the message, also those that were refused, so a message sent by fail_send
  // starts at one.
  std::size_t posts_of(const std::string& id) {
    std::size_t n = 0;
    for (const auto& body : bodies_sent_to("/v1/messages/send"))
      if (nlohmann::json::parse(body)["id"] == id) ++n;
    return n;
  }
};
using flush_outbox_testbed = FlushOutboxTest;

constexpr const char* kFirst = "01HZY3K8Q4W5E6R7T8Y9ZABCD1";
constexpr const char* kSecond = "01HZY3K8Q4W5E6R7T8Y9ZABCD2";

TEST_F(flush_outbox_testbed, AnEmptyOutboxAnswersFourEmptyLists) {
  auto summary = flush();
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, OutboxFlushSummary{});
  EXPECT_EQ(posts(), 0u);
}

// The messages fail in the opposite order of their ids, so sorting by id alone would not have to
// match the order by sent_at.
TEST_F(flush_outbox_testbed, MessagesWhosePostsFailedAreDeliveredInSentAtAndIdOrder) {
  fail_send(kSecond, "second");
  fail_send(kFirst, "first");
  auto summary = flush();
  ASSERT_TRUE(summary) << summary.error().display();
  // Both were stamped when their send began; the first one's line restamp keeps the order.
  std::vector<std::string> order;
  {
    // The expected order is read from the table after the flush, not written down, because sent_at
    // depends on when the sends ran.
    auto statement = db().prepare("SELECT id FROM message ORDER BY sent_at, id");
    ASSERT_TRUE(statement);
    while (*statement->step()) order.push_back(*statement->text(0));
  }
  EXPECT_EQ(summary->delivered, order);
  EXPECT_TRUE(summary->failed.empty());
  // The service must have received them in the same order, not just have them reported so.
  EXPECT_EQ(logged_ids(), order);
  EXPECT_EQ(send_state(kFirst), "delivered");
  EXPECT_EQ(send_state(kSecond), "delivered");
}

TEST_F(flush_outbox_testbed, FlushesStartedTogetherShareOneSummaryAndPostEachMessageOnce) {
  fail_send(kFirst, "first");
  fail_send(kSecond, "second");
  const auto posts_before = posts();
  // Both flushes are started before either is waited for. If the first were finished beforehand,
  // the second would find an empty outbox and return a different summary.
  auto a = boost::asio::co_spawn(runtime_.executor(), outbox::flush_outbox(handle()), boost::asio::use_future);
  auto b = boost::asio::co_spawn(runtime_.executor(), outbox::flush_outbox(handle()), boost::asio::use_future);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->delivered.size(), 2u);
  // Two messages, two posts: four would mean that each flush had run a pass of its own over the
  // same rows.
  EXPECT_EQ(posts() - posts_before, 2u);
  EXPECT_EQ(posts_of(kFirst), 2u) << "the failed post and the flush's";
  EXPECT_EQ(posts_of(kSecond), 2u);
}

TEST_F(flush_outbox_testbed, AMessageAnotherProcessHoldsIsSkippedAndARedrainIsScheduled) {
  fail_send(kFirst, "first");
  // Takes the time from the outbox's own clock, so that the claim counts as fresh when the pass
  // looks at it.
  const std::int64_t now = core::outbox_slots(state()).clock().now_ms();
  ASSERT_TRUE(outbox::upsert_outbox_claim(db(), kFirst, "app:01CCCCCCCCCCCCCCCCCCCCCCCC", now));
  auto summary = flush();
  ASSERT_TRUE(summary) << summary.error().display();
  // A held message is neither delivered nor failed, so it appears in no list. The scheduled
  // re-drain is the only sign that something is left.
  EXPECT_EQ(*summary, OutboxFlushSummary{});
  EXPECT_TRUE(core::outbox_slots(state()).outbox_worker_pending.load());
  EXPECT_EQ(send_state(kFirst), "failed");
}

TEST_F(flush_outbox_testbed, ThreeRedrainRequestsWithinTheDelayStartOnePass) {
  fail_send(kFirst, "first");
  // Earlier sleeps are skipped by position, and the loop below counts only those with the
  // re-drain's delay, so other waits do not matter.
  const auto asked_before = sleep_.delays().size();
  for (int i = 0; i < 3; ++i) outbox::ensure_outbox_worker(handle());
  ASSERT_TRUE(state().wait_for_tasks(20s));
  std::size_t redrain_waits = 0;
  const auto delays = sleep_.delays();
  for (std::size_t i = asked_before; i < delays.size(); ++i)
    if (delays[i] == outbox::kRedrainDelay) ++redrain_waits;
  EXPECT_EQ(redrain_waits, 1u);
  // The flag must be down again once the work is over, or no later request could schedule a
  // re-drain.
  EXPECT_FALSE(core::outbox_slots(state()).outbox_worker_pending.load());
  EXPECT_EQ(send_state(kFirst), "delivered") << "the re-drain's pass sent it";
  EXPECT_EQ(log_count("[outbox] after unlock: 1 delivered, 0 still unsent; 0 edits delivered, 0 still unsent"), 1u)
      << log_text();
  // A request after the re-drain began schedules the next one.
  outbox::ensure_outbox_worker(handle());
  EXPECT_TRUE(state().wait_for_tasks(20s));
  EXPECT_EQ(log_count("[outbox] after unlock:"), 1u) << "an empty pass logs nothing";
}

TEST_F(flush_outbox_testbed, AtTheProgramsEndAWaitingRedrainEndsAndLeavesTheMessageQueued) {
  fail_send(kFirst, "first");
  // The re-drain's wait is a day on a real timer: only the end of the program cuts it short.
  core::outbox_slots(state()).clock().sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer day(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await day.async_wait(boost::asio::use_awaitable);
  };
  outbox::ensure_outbox_worker(handle());
  // Signals the end while the re-drain is still due to wait. It has to finish well within the 20 s
  // below, although its timer runs for a day.
  state().ending().notify_all();
  ASSERT_TRUE(state().wait_for_tasks(20s)) << "the re-drain does not wait out its delay";
  EXPECT_FALSE(core::outbox_slots(state()).outbox_worker_pending.load());
  EXPECT_EQ(send_state(kFirst), "failed") << "left queued for the next start's drain";
  EXPECT_EQ(posts_of(kFirst), 1u) << "only the failed post";
}

TEST_F(flush_outbox_testbed, WithNoDatabaseOpenTheFlushAnswersFourEmptyLists) {
  fail_send(kFirst, "first");
  // Takes the open connection out and keeps it, so that the flush sees an account without a
  // database.
  auto connection = std::move(*state().db()->connection);
  state().db()->connection.reset();
  auto summary = flush();
  // Put back before any assertion, since a failing one would return early and leave the fixture
  // without its database. The state check at the end needs it too.
  state().db()->connection.emplace(std::move(connection));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, OutboxFlushSummary{});
  EXPECT_EQ(send_state(kFirst), "failed");
}

}  // namespace
}  // namespace venlox::engine::testing
