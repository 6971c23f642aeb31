// venlox-test: own program
// Whole ingest passes against the testbed: the member's sealed envelopes are queued in the
// service's envelope log, this device's guarded ingest fetches, opens and stores them; the
// posts left for the end of a pass (watermarks, receipts) run inline or on a bounded task
// of their own; a direct conversation owes delivered receipts; envelopes this device can
// never open are accounted for.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ingest_fixture.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/ingest_support.hpp"
#include "venlox/engine/messages/ingest_commands.hpp"

namespace venlox::engine::testing {
namespace {

namespace asio = boost::asio;

class IngestPassTest : public IngestTest {
 protected:
  // Queues an envelope in the service's log of `kConversation` as the send route would.
  void queue(const std::string& id, const std::string& kind, const std::string& ciphertext,
             std::optional<std::string> target = std::nullopt) {
    on_world([&](testbed::DsWorld& world) {
      auto& log = world.envelope_logs[kConversation];
      log.conversation_id = kConversation;
      log.envelopes.push_back(testbed::DsEnvelope{.id = id,
                                                  .conversation_id = kConversation,
                                                  .ciphertext = ciphertext,
                                                  .target_message_id = std::move(target),
                                                  .sent_at = "2026-01-01T00:00:00+00:00",
                                                  .kind = kind,
                                                  .seq = ++log.last_seq,
                                                  .arrival = world.next_arrival++,
                                                  .generation = 0,
                                                  .epoch = 1});
    });
  }
  // The member's chat message, sealed at the group's epoch, in hex as posted.
  void queue_chat(const std::string& id, std::string_view text) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(framed);
    queue(id, "message", core::hex_lower(seal(*framed)));
  }

  core::CoreResult<std::optional<IngestOutcome>> ingest(IngestContext context = {}) {
    return run(guarded_ingest_run(handle(), kConversation, kMlsUser, std::move(context)));
  }
  std::int64_t owed_cursors() { return count("SELECT COUNT(*) FROM kv WHERE key LIKE 'cursor_owed%'"); }
  std::string cursor_key(const std::string& conversation) {
    return ingest_support::owed_cursor_key(kMlsDevice, conversation);
  }

  // The owed cursors, read under the database lock while tasks of the session may write.
  static asio::awaitable<std::int64_t> owed_cursors_now(std::shared_ptr<core::AppState> state) {
    auto guard = co_await state->db()->mutex.lock();
    auto n = state->db()->connection->query_optional_integer("SELECT COUNT(*) FROM kv WHERE key LIKE 'cursor_owed%'");
    co_return n && *n ? **n : -1;
  }

  // Waits (up to 20 s) until `done` holds.
  template <class Fn>
  bool eventually(Fn done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
};

TEST_F(IngestPassTest, WithoutACatchUpPassThePostsRunBeforeThePassReturns) {
  queue_chat(test_ulid(kIngestT0, 1), "hello");
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_TRUE(ran->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 1);
  // The answer acknowledged nothing, so the pass posted its cursor and it was taken.
  EXPECT_EQ(bodies_sent_to("/v1/watermarks/advance").size(), 1u);
  EXPECT_EQ(owed_cursors(), 0) << log_text();
}

TEST_F(IngestPassTest, InsideACatchUpPassThePostsRunOnTheirOwnTaskAndAreLeftBehindAfter15s) {
  std::vector<std::chrono::milliseconds> waits;
  std::mutex waits_mutex;
  // The bound passes at once; the service holds the watermark post for two seconds.
  ingest_slots(state()).deferred_posts_sleep = [&](std::chrono::milliseconds wait) -> asio::awaitable<void> {
    std::lock_guard lock(waits_mutex);
    waits.push_back(wait);
    co_return;
  };
  testbed_.on_server_thread([&](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::delay,
                                            .path = "/v1/watermarks/advance",
                                            .uses_left = 1,
                                            .delay = std::chrono::milliseconds(2000)});
  });
  queue_chat(test_ulid(kIngestT0, 1), "hello");
  auto tasks = std::make_shared<CatchUpTasks>();
  IngestContext context{.welcome_poll_deferred = true, .catch_up = CatchUpMarker{.inside_pass = true, .tasks = tasks}};
  auto ran = ingest(context);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 1);
  ASSERT_TRUE(eventually([&] { return tasks->all_finished(); }));
  EXPECT_NE(log_text().find("[notify] deferred posts ran past 15s; dropped"), std::string::npos) << log_text();
  {
    std::lock_guard lock(waits_mutex);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], std::chrono::milliseconds(15000));
  }
  // The post left behind still ends on its own and its cursor is then cleared.
  EXPECT_TRUE(eventually([&] { return run(owed_cursors_now(handle())) == 0; }));
}

TEST_F(IngestPassTest, InsideACatchUpPassItsAnswerServesOnePassThatIsFreshAsOfThatRead) {
  queue_chat(test_ulid(kIngestT0, 1), "first");
  // The catch-up pass read the conversation once and kept the answer with the counter.
  auto read = run(core::ds_catch_up(handle(), core::CatchUpRequest{.conversation_id = kConversation,
                                                                    .want_envelopes = true,
                                                                    .want_dm = true,
                                                                    .want_membership_version = true,
                                                                    .user_id = kMlsUser,
                                                                    .device_id = kMlsDevice}));
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->head) << "the service names its log head";
  ASSERT_EQ(read->envelopes.size(), 1u);
  auto shared = std::make_shared<core::CatchUpSnapshot>();
  shared->conversation_key = kConversation;
  shared->answer = std::move(*read);
  auto snapshot = std::make_shared<CatchUpPassSnapshot>();
  snapshot->shared = shared;
  snapshot->counter = ingest_slots(state()).request_counter.load();
  queue_chat(test_ulid(kIngestT0, 2), "second");  // after that read
  auto tasks = std::make_shared<CatchUpTasks>();
  const IngestContext context{.welcome_poll_deferred = true,
                              .catch_up = CatchUpMarker{.inside_pass = true, .tasks = tasks, .snapshot = snapshot}};
  const std::size_t reads = bodies_sent_to(core::kCatchUpPath).size();

  auto first = ingest(context);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(bodies_sent_to(core::kCatchUpPath).size(), reads) << "the pass did not ask the service again";
  EXPECT_EQ((*first)->covered_through, snapshot->counter);
  EXPECT_FALSE((*first)->summary) << "a kept answer gives no summary";
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 1) << log_text();

  // The answer was used: the next pass asks the service and stores what came after it.
  auto second = ingest(context);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(bodies_sent_to(core::kCatchUpPath).size(), reads + 1);
  EXPECT_GT((*second)->covered_through, snapshot->counter);
  ASSERT_TRUE((*second)->summary);
  EXPECT_TRUE((*second)->summary->authorized);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 2) << log_text();
  EXPECT_TRUE(eventually([&] { return tasks->all_finished(); }));
}

TEST_F(IngestPassTest, WatermarkPostsAreClearedWhenTakenAndStayOwedWhenRefused) {
  // Two owed cursors: the service knows c1 and answers 404 for the other.
  ASSERT_TRUE(db().execute("INSERT INTO kv (key, value) VALUES (?1, '{\"seq\":0,\"at\":\"2026-01-01T00:00:00+00:00\"}'), "
                           "(?2, '{\"seq\":3,\"at\":\"2026-01-01T00:00:00+00:00\"}')",
                           {std::string_view(cursor_key(kConversation)), std::string_view(cursor_key("gone"))}));
  run(ingest_support::run_deferred_posts(handle(), ingest_support::DeferredPosts{.user_id = kMlsUser,
                                                                                   .receipts = {},
                                                                                   .no_advanced = true}));
  EXPECT_EQ(bodies_sent_to("/v1/watermarks/advance").size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key = ?1", {std::string_view(cursor_key("gone"))}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key = ?1", {std::string_view(cursor_key(kConversation))}), 0);
  EXPECT_NE(log_text().find("[watermark] DS advance failed for gone (still owed): "), std::string::npos) << log_text();

  // With the answer's own acknowledgement nothing is posted.
  run(ingest_support::run_deferred_posts(handle(), ingest_support::DeferredPosts{.user_id = kMlsUser,
                                                                                   .receipts = {},
                                                                                   .no_advanced = false}));
  EXPECT_EQ(bodies_sent_to("/v1/watermarks/advance").size(), 2u);
}

TEST_F(IngestPassTest, ADirectConversationOwesOneDeliveredReceiptPerNewMessageOfAnother) {
  on_world([](testbed::DsWorld& world) { world.conversations.at(kConversation).kind = "dm"; });
  // A delete that arrives before its message: the message is deleted on arrival and owes
  // nothing.
  const std::string deleted = test_ulid(kIngestT0, 3);
  queue(test_ulid(kIngestT0, 4), "delete", "", deleted);
  auto first = run(messages::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change WHERE kind = 'tombstone'"), 1);

  queue_chat(test_ulid(kIngestT0, 1), "one");
  queue_chat(test_ulid(kIngestT0, 2), "two");
  queue_chat(deleted, "deleted before it came");
  // The receipt pass that follows the ingest meets a busy service, so what was owed stays
  // owed and can be counted.
  answer_once("/v1/messages/send", 503, R"({"error":"unavailable"})");
  auto rows = run(messages::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].content, "two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND deleted_at IS NOT NULL",
                  {std::string_view(deleted)}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE kind = 'delivered' AND message_id = ?1",
                  {std::string_view(deleted)}),
            0)
      << "none for the deleted row";
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE kind = 'delivered' AND conversation_id = 'c1'"), 2);

  // With read receipts turned off nothing more is owed.
  ASSERT_TRUE(db().execute("INSERT INTO preferences (preferences) VALUES ('{\"send_read_receipts\":false}')"));
  queue_chat(test_ulid(kIngestT0, 5), "three");
  auto more = run(messages::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(more) << more.error().display();
  EXPECT_EQ(more->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE message_id = ?1",
                  {std::string_view(test_ulid(kIngestT0, 5))}),
            0);
}

TEST_F(IngestPassTest, ADeleteOfThisConversationNeverTouchesARowOfAnother) {
  const std::string elsewhere = test_ulid(kIngestT0, 7);
  ASSERT_TRUE(db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                           "VALUES (?1, 'c2', 'u2', X'00', 'kept', '2026-01-01T00:00:00+00:00')",
                           {std::string_view(elsewhere)}));
  queue(test_ulid(kIngestT0, 8), "delete", "", elsewhere);
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(content_of(elsewhere), "kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND deleted_at IS NULL", {std::string_view(elsewhere)}),
            1);
  // Here the target counts as absent: the tombstone waits for a row of this conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change WHERE target_id = ?1 AND conversation_id = 'c1' "
                  "AND kind = 'tombstone'",
                  {std::string_view(elsewhere)}),
            1);
}

TEST_F(IngestPassTest, EnvelopesThisDeviceCanNeverOpenAreAccountedFor) {
  // One not in the MLS form at all, one whose sealed bytes were damaged at an epoch this
  // device holds, and a good one after them.
  const std::string unreadable = test_ulid(kIngestT0, 1);
  const std::string damaged = test_ulid(kIngestT0, 2);
  const std::string good = test_ulid(kIngestT0, 3);
  queue(unreadable, "message", "not sealed");
  auto framed = messages::frame_message_plaintext("damaged", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(framed);
  crypto::Bytes sealed = seal(*framed);
  sealed[sealed.size() - 3] ^= 0x5a;
  queue(damaged, "message", core::hex_lower(sealed));
  queue_chat(good, "fine");
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  const std::string log = log_text();
  EXPECT_NE(log.find("[loss] c1: envelope " + unreadable + " is not a readable MLS message \u2014 skipped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[loss] c1: message " + damaged + " sealed at (0, 1) lost on this device \u2014 failed: "),
            std::string::npos)
      << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed' AND content IS NULL",
                  {std::string_view(damaged)}),
            1);
  EXPECT_EQ(content_of(good), "fine");
  // The pass settled all three: its cursor stands at the last one.
  EXPECT_EQ(owed_cursors(), 0);
  on_world([&](testbed::DsWorld& world) {
    const auto cursor = world.device_cursors.find(testbed::device_cursor_key(kMlsUser, kMlsDevice, kConversation));
    ASSERT_NE(cursor, world.device_cursors.end());
    EXPECT_EQ(cursor->second.last_seq, 3);
  });
}

}  // namespace
}  // namespace venlox::engine::testing
