// Whole ingest passes against the testbed: the member's sealed envelopes are queued in the
// service's envelope log, this device's guarded ingest fetches, opens and stores them; the
// posts left for the end of a pass (watermarks, receipts) run inline or on a bounded task
// of their own; a direct conversation owes delivered receipts; envelopes this device can
// never open are accounted for.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/ingest_fixture.hpp"
#include "grovekit/storage.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/engine/before_merge.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/ingest_support.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"
#include "venlox/engine/stores/undecryptable_rows.hpp"
#include "venlox/engine/unreadable_envelopes.hpp"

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

  // The answer the service gives this device for the conversation now (a read: it
  // acknowledges nothing), the way the pass asks for it.
  core::CatchUpResponse honest_answer() {
    auto read = run(core::ds_catch_up(handle(), core::CatchUpRequest{.conversation_id = kConversation,
                                                                      .want_envelopes = true,
                                                                      .want_dm = true,
                                                                      .want_membership_version = true,
                                                                      .pending_in_suite = 82,
                                                                      .want_blocked = true,
                                                                      .user_id = kMlsUser,
                                                                      .device_id = kMlsDevice}));
    EXPECT_TRUE(read) << read.error().display();
    if (!read) return core::CatchUpResponse{};
    // A copy served in its place must not send the pass off to replenish key packages first.
    read->pending = core::DevicePending{.welcome_pending = false,
                                        .unclaimed_key_packages = 10,
                                        .has_last_resort_key_package = true};
    return std::move(*read);
  }
  // The service's cursor of this device for the conversation; none before the first.
  std::optional<std::int64_t> service_cursor() {
    std::optional<std::int64_t> out;
    on_world([&](testbed::DsWorld& world) {
      auto cursor = world.device_cursors.find(testbed::device_cursor_key(kMlsUser, kMlsDevice, kConversation));
      if (cursor != world.device_cursors.end()) out = cursor->second.last_seq;
    });
    return out;
  }
  std::int64_t unread_here() {
    auto counts = read_state::unread_counts(db(), kMlsUser);
    EXPECT_TRUE(counts) << counts.error().display();
    if (!counts) return -1;
    for (const auto& c : *counts)
      if (c.conversation_id == kConversation) return c.count;
    return 0;
  }
  messages::DroppedEnvelopeCounts& dropped() { return *core::session_slots_of<messages::DroppedEnvelopeCounts>(state()); }
  std::size_t lines_with(std::string_view text) {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // A placeholder of the member's message that keeps its sealed bytes and why it did not open.
  void keep_placeholder(const std::string& id, const crypto::Bytes& sealed, const stores::OpenFailure& failure) {
    stores::write_kept_placeholder(db(), stores::KeptPlaceholder{.conversation_id = kConversation,
                                                                 .message_id = id,
                                                                 .sender_id = kMemberUser,
                                                                 .sent_at = "2026-01-01T00:00:00+00:00",
                                                                 .reply_to_id = std::nullopt,
                                                                 .sealed = sealed,
                                                                 .loss = stores::LossReason::failed,
                                                                 .failure = failure});
  }
  // The member moves the group on by one commit and this device follows it.
  void member_moves_on(int commits) {
    for (int i = 0; i < commits; ++i) ASSERT_EQ(member_commits(), 200u);
    auto ran = ingest();
    ASSERT_TRUE(ran) << ran.error().display();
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
  auto first = run(engine::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change WHERE kind = 'tombstone'"), 1);

  queue_chat(test_ulid(kIngestT0, 1), "one");
  queue_chat(test_ulid(kIngestT0, 2), "two");
  queue_chat(deleted, "deleted before it came");
  // The receipt pass that follows the ingest meets a busy service, so what was owed stays
  // owed and can be counted.
  answer_once("/v1/messages/send", 503, R"({"error":"unavailable"})");
  auto rows = run(engine::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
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
  auto more = run(engine::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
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
  // One whose sealed bytes were damaged at an epoch this device holds, a good one, and one not
  // in the MLS form at all after them.
  const std::string damaged = test_ulid(kIngestT0, 1);
  const std::string good = test_ulid(kIngestT0, 2);
  const std::string unreadable = test_ulid(kIngestT0, 3);
  auto framed = messages::frame_message_plaintext("damaged", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(framed);
  crypto::Bytes sealed = seal(*framed);
  sealed[sealed.size() - 3] ^= 0x5a;
  queue(damaged, "message", core::hex_lower(sealed));
  queue_chat(good, "fine");
  queue(unreadable, "message", "not sealed");
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_NE(log_text().find("[loss] c1: message " + damaged + " sealed at (0, 1) lost on this device \u2014 failed: "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed' AND content IS NULL",
                  {std::string_view(damaged)}),
            1);
  EXPECT_EQ(content_of(good), "fine");
  // The unreadable one is shown at once and read again before the cursor passes it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed' AND content IS NULL",
                  {std::string_view(unreadable)}),
            1);
  EXPECT_EQ(service_cursor(), 2);
  for (std::int64_t read = 2; read <= kUnreadableReads; ++read) ASSERT_TRUE(ingest());
  EXPECT_NE(log_text().find("[ingest] c1: message " + unreadable + " was unreadable in 3 reads \u2014 passed"),
            std::string::npos)
      << log_text();
  // The passes settled all three: the cursor stands at the last one.
  EXPECT_EQ(owed_cursors(), 0);
  EXPECT_EQ(service_cursor(), 3);
}

// A replayed ciphertext is dropped before anything of it is written: the same bytes under
// a new id, and another message under a sender's generation already opened. Neither is
// stored, neither counts as unread, each gets one line, and the cursor passes them.
TEST_F(IngestPassTest, ReplayedCiphertextsAreDroppedNeverStoredAndNeverUnread) {
  auto copy = mls::load_stored_group(member_db(), mls::generation_label(kConversation, 0));
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(copy));
  const std::string original = test_ulid(kIngestT0, 1);
  const std::string same_bytes = test_ulid(kIngestT0, 2);
  const std::string same_generation = test_ulid(kIngestT0, 3);
  auto framed = messages::frame_message_plaintext("original", std::nullopt, std::nullopt, std::nullopt);
  auto other = messages::frame_message_plaintext("another text", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(framed && other);
  const crypto::Bytes sealed = seal(*framed);
  // The copy's ratchet stands where the member's stood: the same generation again.
  const crypto::Bytes reused = seal(*other, {}, &std::get<grovekit::MlsGroup>(copy));
  queue(original, "message", core::hex_lower(sealed));
  queue(same_bytes, "message", core::hex_lower(sealed));
  queue(same_generation, "message", core::hex_lower(reused));

  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(content_of(original), "original");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 1) << "no row, not even a placeholder, for a replay";
  EXPECT_EQ(unread_here(), 1);
  EXPECT_EQ(lines_with("[ingest] c1: dropped envelope " + same_bytes + " (seq 2): a replay of envelope " + original), 1u)
      << log_text();
  EXPECT_EQ(lines_with("[ingest] c1: dropped envelope " + same_generation +
                       " (seq 3): a replay of a message already opened (the same sender, epoch and generation)"),
            1u)
      << log_text();
  EXPECT_EQ(dropped().replays.load(), 2u);
  EXPECT_EQ(service_cursor(), 3) << "the service names its head: replays up to it are passed";
}

// Ten honest envelopes and a hundred replays of them under new ids whose sequence numbers
// run up to 10,000, from a service that names no head: the ten are stored and nothing
// else, and the cursor stops at the tenth; once the service answers honestly again, the
// next message arrives.
TEST_F(IngestPassTest, AHostileAnswerStoresTheHonestTenAndNoReplayAndMovesNoCursorPastTheHead) {
  for (int i = 1; i <= 10; ++i) queue_chat(test_ulid(kIngestT0, i), fmt::format("honest {}", i));
  core::CatchUpResponse answer = honest_answer();
  ASSERT_EQ(answer.envelopes.size(), 10u);
  answer.seq_heads.clear();
  for (int r = 0; r < 100; ++r) {
    nlohmann::json copy = answer.envelopes[static_cast<std::size_t>(r % 10)];
    copy["id"] = test_ulid(kIngestT0 + 1, static_cast<std::uint64_t>(r));
    copy["seq"] = r == 99 ? 10'000 : 11 + r * 100;
    copy["arrival"] = 1'000 + r;
    answer.envelopes.push_back(std::move(copy));
  }
  answer_once(core::kCatchUpPath, 200, api::to_wire_json(answer).dump());

  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1' AND undecryptable IS NULL"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 10);
  EXPECT_EQ(unread_here(), 10);
  EXPECT_EQ(dropped().replays.load(), 100u);
  EXPECT_EQ(lines_with(": a replay of envelope "), 100u);
  EXPECT_EQ(service_cursor(), 10) << "the honest head, not the replays' numbers";
  EXPECT_EQ(owed_cursors(), 0);
  EXPECT_EQ(log_text().find("[watermark] DS refused"), std::string::npos) << log_text();

  const std::string after = test_ulid(kIngestT0, 11);
  queue_chat(after, "after the override");
  auto next = ingest();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(content_of(after), "after the override");
  EXPECT_EQ(unread_here(), 11);
  EXPECT_EQ(service_cursor(), 11);
}

// A stored envelope the answer numbers far past the log's head (and no head named): the
// cursor that follows from it is refused by the service, owed no more, and the messages
// that come next still arrive.
TEST_F(IngestPassTest, ACursorTheServiceRefusesIsOwedNoMoreAndTheNextMessageArrives) {
  for (int i = 1; i <= 3; ++i) queue_chat(test_ulid(kIngestT0, i), fmt::format("message {}", i));
  core::CatchUpResponse answer = honest_answer();
  ASSERT_EQ(answer.envelopes.size(), 3u);
  answer.seq_heads.clear();
  answer.envelopes[2]["seq"] = 10'000;
  answer_once(core::kCatchUpPath, 200, api::to_wire_json(answer).dump());

  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NULL"), 3);
  EXPECT_FALSE(service_cursor()) << "the service moves no cursor past its head";
  EXPECT_EQ(owed_cursors(), 0) << "a cursor the service refused is owed no more";
  EXPECT_NE(log_text().find("[watermark] DS refused the cursor of c1 at seq 10000; no longer owed"), std::string::npos)
      << log_text();

  const std::string after = test_ulid(kIngestT0, 4);
  queue_chat(after, "after the refusal");
  auto next = ingest();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(content_of(after), "after the refusal");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 4);
  EXPECT_EQ(service_cursor(), 4);
}

// An answer whose sequence numbers go backwards, repeat, or run past the head the service
// names is refused with an error naming the envelope, and moves nothing.
TEST_F(IngestPassTest, AnAnswerWhoseSequenceNumbersCannotBeTrustedIsRefusedAndMovesNothing) {
  for (int i = 1; i <= 3; ++i) queue_chat(test_ulid(kIngestT0, i), fmt::format("message {}", i));
  const core::CatchUpResponse honest = honest_answer();
  ASSERT_EQ(honest.envelopes.size(), 3u);
  ASSERT_FALSE(honest.seq_heads.empty()) << "the service names its log's head";
  const std::string second = test_ulid(kIngestT0, 2);
  const std::string third = test_ulid(kIngestT0, 3);
  struct Case {
    std::string name;
    std::function<void(core::CatchUpResponse&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"backwards", [](core::CatchUpResponse& a) { a.envelopes[2]["seq"] = 1; },
       "catch-up answer for c1: envelope " + third + " of c1 has seq 1 after envelope " + second +
           " with seq 2 \u2014 the sequence numbers do not increase; refused, nothing stored"},
      {"repeated", [](core::CatchUpResponse& a) { a.envelopes[2]["seq"] = 2; },
       "catch-up answer for c1: envelope " + third + " of c1 has seq 2 after envelope " + second + " with seq 2"},
      {"past the head", [](core::CatchUpResponse& a) { a.seq_heads = {core::SeqHead{"c1", 2}}; },
       "catch-up answer for c1: envelope " + third +
           " of c1 has seq 3, past the head 2 the service reports \u2014 refused, nothing stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::CatchUpResponse hostile = honest;
    c.edit(hostile);
    answer_once(core::kCatchUpPath, 200, api::to_wire_json(hostile).dump());
    auto ran = ingest();
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().display().find(c.error), std::string::npos) << ran.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
    EXPECT_EQ(owed_cursors(), 0);
    EXPECT_FALSE(service_cursor());
  }
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NULL"), 3);
  EXPECT_EQ(service_cursor(), 3);
}

// Envelopes the pass cannot use are dropped with one line each and counted, and the cursor
// passes them: one of a conversation the answer does not list, one of a kind nobody sends.
TEST_F(IngestPassTest, EnvelopesDroppedForAReasonAreLoggedOnceCountedAndPassed) {
  queue_chat(test_ulid(kIngestT0, 1), "first");
  queue(test_ulid(kIngestT0, 2), "poll", "");
  queue_chat(test_ulid(kIngestT0, 3), "third");
  core::CatchUpResponse answer = honest_answer();
  ASSERT_EQ(answer.envelopes.size(), 3u);
  nlohmann::json foreign = answer.envelopes[0];
  foreign["conversation_id"] = "elsewhere";
  foreign["id"] = test_ulid(kIngestT0, 4);
  answer.envelopes.push_back(foreign);
  answer_once(core::kCatchUpPath, 200, api::to_wire_json(answer).dump());

  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(content_of(test_ulid(kIngestT0, 1)), "first");
  EXPECT_EQ(content_of(test_ulid(kIngestT0, 3)), "third");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 2);
  EXPECT_EQ(lines_with("[ingest] c1: dropped envelope " + test_ulid(kIngestT0, 2) + " (seq 2): its kind \"poll\" is unknown"),
            1u)
      << log_text();
  EXPECT_EQ(lines_with("[ingest] c1: dropped envelope " + test_ulid(kIngestT0, 4) +
                       " (seq 1): it belongs to conversation \"elsewhere\", which the answer does not list"),
            1u);
  EXPECT_EQ(dropped().unknown_kind.load(), 1u);
  EXPECT_EQ(dropped().other_conversation.load(), 1u);
  EXPECT_EQ(service_cursor(), 3);
}

// An envelope dropped when read (a kind this build does not know, a delete that names no
// message) that stands last in the log does not hold the cursor: the cursor passes it, and
// the next pass neither fetches nor logs it again.
TEST_F(IngestPassTest, ADroppedEnvelopeLastInTheLogIsPassedOnce) {
  struct Case {
    std::string kind;
    std::string why;
  };
  const std::vector<Case> cases{{"poll", "its kind \"poll\" is unknown"},
                                {"delete", "unparseable, a delete that names no message"}};
  std::uint64_t serial = 0;
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string before = test_ulid(kIngestT0, ++serial);
    const std::string last = test_ulid(kIngestT0, ++serial);
    queue_chat(before, "before it");
    queue(last, c.kind, "");
    seq += 2;
    ASSERT_TRUE(ingest());
    EXPECT_EQ(content_of(before), "before it");
    EXPECT_EQ(service_cursor(), seq) << "the cursor passes the dropped envelope";
    ASSERT_TRUE(ingest());
    EXPECT_EQ(service_cursor(), seq);
    EXPECT_EQ(lines_with("[ingest] c1: dropped envelope " + last + " (seq " + std::to_string(seq) + "): " + c.why), 1u)
        << log_text();
  }
  EXPECT_EQ(dropped().unknown_kind.load(), 1u);
  EXPECT_EQ(dropped().unparseable.load(), 1u);
}

// The service's answer with the ciphertext of the envelopes `ids` broken: their "mls:" prefix
// taken off, as a garbled answer carries them.
core::CatchUpResponse with_ciphertext_broken(core::CatchUpResponse answer, const std::vector<std::string>& ids) {
  for (auto& wire : answer.envelopes) {
    if (std::find(ids.begin(), ids.end(), wire.value("id", std::string())) == ids.end()) continue;
    const std::string text = wire.value("ciphertext", std::string());
    if (text.starts_with("mls:")) wire["ciphertext"] = text.substr(4);
  }
  return answer;
}

// Five messages served once with broken ciphertext are shown at once as undecryptable, with
// their reason and a log line each, and the cursor stays before them; the next, honest read
// opens all five and heals their rows.
TEST_F(IngestPassTest, UnreadableMessagesAreShownHeldAndOpenWhenReadHonestly) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    ids.push_back(test_ulid(kIngestT0, i));
    queue_chat(ids.back(), "message " + std::to_string(i));
  }
  answer_once(core::kCatchUpPath, 200, api::to_wire_json(with_ciphertext_broken(honest_answer(), ids)).dump());
  ASSERT_TRUE(ingest());
  for (const auto& id : ids) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed'", {id}), 1) << id;
    auto reason = stores::undecryptable_reason(db(), id);
    EXPECT_EQ(reason.value_or("none"), "malformed bytes") << id;
    EXPECT_EQ(lines_with("[ingest] c1: message " + id), 1u) << log_text();
  }
  EXPECT_NE(log_text().find("is not a readable MLS message: its ciphertext is not \"mls:\" and hex"), std::string::npos);
  EXPECT_EQ(service_cursor().value_or(0), 0) << "the cursor stays before what could not be read";

  ASSERT_TRUE(ingest());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(content_of(ids[i]), "message " + std::to_string(i + 1));
    EXPECT_EQ(stores::undecryptable_reason(db(), ids[i]), std::nullopt) << "the healed row keeps no reason";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'unreadable_reads%'"), 0);
  EXPECT_EQ(service_cursor(), 5);
}

// The placeholder of an unreadable envelope takes its id and time from the service's copy
// alone: a copy whose id is no message id or whose time is no time near this clock is refused
// with a log line and leaves no row. It is held like any unreadable envelope, so the honest
// copy read next still opens.
TEST_F(IngestPassTest, AnUnreadableEnvelopeWithNoMessageIdOrTimeLeavesNoRow) {
  struct Case {
    std::string field;
    std::string value;
  };
  const std::vector<Case> cases{{"id", ""}, {"sent_at", "x"}, {"sent_at", "2099-01-01T00:00:00+00:00"}};
  std::int64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    const std::string id = test_ulid(kIngestT0, ++serial);
    queue_chat(id, "honest " + id);
    const std::optional<std::int64_t> cursor_before = service_cursor();
    core::CatchUpResponse answer = with_ciphertext_broken(honest_answer(), {id});
    for (auto& wire : answer.envelopes)
      if (wire.value("id", std::string()) == id) wire[c.field] = c.value;
    answer_once(core::kCatchUpPath, 200, api::to_wire_json(answer).dump());
    ASSERT_TRUE(ingest());
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL"), 0) << log_text();
    const std::string shown_id = c.field == "id" ? c.value : id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1", {shown_id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM undecryptable_reason"), 0);
    EXPECT_EQ(lines_with("[ingest] c1: message " + shown_id + " refused \u2014 " + c.field + ": "), 1u) << log_text();
    EXPECT_EQ(service_cursor(), cursor_before) << "the cursor still stops before it";

    ASSERT_TRUE(ingest());
    EXPECT_EQ(content_of(id), "honest " + id);
    EXPECT_EQ(service_cursor(), serial);
  }
}

// A copy that stays broken does not hold the conversation back for good: after three reads
// the cursor passes it and its row stays undecryptable with its reason; the messages around
// it arrive all the while.
TEST_F(IngestPassTest, AMessageUnreadableInThreeReadsIsPassedAndKeptUndecryptable) {
  const std::string before = test_ulid(kIngestT0, 1);
  const std::string broken = test_ulid(kIngestT0, 2);
  queue_chat(before, "before");
  queue_chat(broken, "broken");
  for (std::int64_t read = 1; read <= kUnreadableReads; ++read) {
    SCOPED_TRACE(read);
    answer_once(core::kCatchUpPath, 200, api::to_wire_json(with_ciphertext_broken(honest_answer(), {broken})).dump());
    ASSERT_TRUE(ingest());
    EXPECT_EQ(content_of(before), "before");
    EXPECT_EQ(service_cursor(), read < kUnreadableReads ? 1 : 2);
  }
  EXPECT_EQ(lines_with("[ingest] c1: message " + broken + " was unreadable in 3 reads"), 1u) << log_text();
  ASSERT_TRUE(ingest());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed'", {broken}), 1);
  EXPECT_EQ(stores::undecryptable_reason(db(), broken).value_or("none"), "malformed bytes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'unreadable_reads%'"), 0);
}

// With eight past epochs kept, a message read eight commits late still opens; one nine
// commits late does not, and its row keeps why.
TEST_F(IngestPassTest, AMessageEightEpochsLateOpensAndOneNineLateStaysUndecryptableWithItsReason) {
  auto nine_late = messages::frame_message_plaintext("nine late", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(nine_late);
  const crypto::Bytes at_one = seal(*nine_late);
  member_moves_on(1);
  auto eight_late = messages::frame_message_plaintext("eight late", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(eight_late);
  const crypto::Bytes at_two = seal(*eight_late);
  member_moves_on(8);
  ASSERT_EQ(epoch(), 10u);
  const std::string lost = test_ulid(kIngestT0, 1);
  const std::string late = test_ulid(kIngestT0, 2);
  queue(lost, "message", core::hex_lower(at_one));
  queue(late, "message", core::hex_lower(at_two));
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(content_of(late), "eight late") << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed'", {std::string_view(lost)}), 1);
  EXPECT_EQ(stores::undecryptable_reason(db(), lost),
            "too distant in the past (message at (0, 1), group at (0, 10))");
  // Later passes leave it so: its epoch's secrets are gone for good, and so go the sealed
  // bytes it kept; the placeholder keeps its reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND length(ciphertext) > 0", {std::string_view(lost)}), 1);
  member_moves_on(1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed' AND length(ciphertext) = 0",
                  {std::string_view(lost)}),
            1);
  EXPECT_EQ(stores::undecryptable_reason(db(), lost),
            "too distant in the past (message at (0, 1), group at (0, 10))");
}

// A group whose stored tree does not read holds the envelopes of every epoch it reached,
// read once per attempt: no later bucket loads it again.
TEST_F(IngestPassTest, AnUnreadableGroupIsLoadedOncePerAttemptNotOncePerBucket) {
  const crypto::Bytes at_one = seal(framed_text("sealed at epoch 1"));
  member_moves_on(1);
  ASSERT_EQ(epoch(), 2u);
  const std::string first = test_ulid(kIngestT0, 1);
  const std::string second = test_ulid(kIngestT0, 2);
  queue(first, "message", core::hex_lower(at_one));
  queue_chat(second, "sealed at epoch 2");
  ASSERT_TRUE(core::db::mls_kv_library_put(
      db(), grovekit::mls_kv_key("Tree", bytes_of(R"({"value":{"vec":[99,49]}})")), crypto::Bytes{0x00}));
  ASSERT_TRUE(ingest());
  EXPECT_EQ(content_of(first), std::nullopt);
  EXPECT_EQ(content_of(second), std::nullopt);
  EXPECT_GE(lines_with("[ingest] c1: the group at (0, 1) cannot be read"), 1u) << log_text();
  EXPECT_EQ(lines_with("[ingest] c1: the group at (0, 2) cannot be read"), 0u) << log_text();
}

// Reads of the MLS group store while `fn` runs.
template <class Fn>
int group_store_reads(core::db::Connection& db, Fn fn) {
  int reads = 0;
  auto count = [](unsigned, void* context, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)).find("FROM mls_kv") != std::string_view::npos)
      ++*static_cast<int*>(context);
    return 0;
  };
  sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, count, &reads);
  fn();
  sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
  return reads;
}

// Placeholders the group cannot open where it stands (one tried at exactly this position,
// one sealed past it) are not worth loading the group for.
TEST_F(IngestPassTest, PlaceholdersThatCannotOpenNowCostNoGroupLoad) {
  const std::string tried = test_ulid(kIngestT0, 1);
  const std::string ahead = test_ulid(kIngestT0, 2);
  keep_placeholder(tried, seal(framed_text("tried")),
                   stores::OpenFailure{stores::OpenReason::aead_failure, std::nullopt, stores::MlsPosition{0, 1}});
  ASSERT_EQ(member_commits(), 200u);
  keep_placeholder(ahead, seal(framed_text("ahead")), stores::OpenFailure{stores::OpenReason::no_local_group});
  core::CatchUpResponse listed{.authorized = true, .kind = "group", .mls_group_id = kConversation};
  listed.conversation_ids = {kConversation};
  AnswerEnvelopes envelopes = read_answer_envelopes(state(), listed, kConversation, kConversation, kMlsUser);
  const int reopen_reads = group_store_reads(db(), [&] { reopen_undecryptable(db(), envelopes); });
  const int load_reads = group_store_reads(db(), [&] { (void)mls::load_mls_group(db(), kConversation, 0); });
  EXPECT_LT(reopen_reads, load_reads) << "the group was not loaded";
  for (const auto& id : {tried, ahead})
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND length(ciphertext) > 0 AND undecryptable IS NOT NULL",
                    {std::string_view(id)}),
              1);
}

// A placeholder that kept its sealed bytes opens once the group holds its epoch's secrets
// at a position it was not tried at; it is healed in place and reaches the news.
TEST_F(IngestPassTest, APlaceholderOpensOnceTheGroupHoldsItsEpochAtANewPosition) {
  auto framed = messages::frame_message_plaintext("late but readable", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(framed);
  const std::string id = test_ulid(kIngestT0, 1);
  keep_placeholder(id, seal(*framed),
                   stores::OpenFailure{stores::OpenReason::no_local_group, std::nullopt, stores::MlsPosition{0, 1}});
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(content_of(id), std::nullopt) << "tried at (0, 1) already: not again with the same secrets";
  member_moves_on(1);
  EXPECT_EQ(content_of(id), "late but readable") << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable IS NULL", {std::string_view(id)}), 1);
  EXPECT_FALSE(stores::undecryptable_reason(db(), id));
  EXPECT_NE(log_text().find("[ingest] c1: opened 1 message(s) stored earlier as undecryptable"), std::string::npos);
}

// This device commits (a self-update) before it ingests: the five messages of the epoch
// its commit closes are stored first, and a later ingest stores none of them twice.
TEST_F(IngestPassTest, AnOwnCommitMergedBeforeIngestingStoresTheMessagesOfTheEpochItClosesFirst) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    ids.push_back(test_ulid(kIngestT0, static_cast<std::uint64_t>(i)));
    post(ids.back(), fmt::format("bob {}", i), "2026-01-01T00:00:0" + std::to_string(i) + "+00:00");
  }
  auto outcome = run(mls::submit_commit_data(handle(), staged(stage_own_commit())));
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(*outcome, mls::SubmitOutcome::won);
  EXPECT_EQ(epoch(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(content_of(ids[static_cast<std::size_t>(i)]), fmt::format("bob {}", i + 1));
  EXPECT_NE(log_text().find("[mls] pre-merge sweep of c1 decrypted 5 envelope(s) sealed at (0, 1)"), std::string::npos)
      << log_text();
  auto ran = ingest();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL"), 0);
  EXPECT_EQ(service_cursor(), 5);
}

// A message this device's own commit stored before any pass read it (its sweep before the
// merge) is announced by the next channel ingest, as the rows a pass stores are, and once.
TEST_F(IngestPassTest, AMessageStoredByAMergeOutsideAPassIsAnnouncedOnceByTheNextIngest) {
  const std::string swept = test_ulid(kIngestT0, 1);
  post(swept, "stored by the sweep", "2026-01-01T00:00:01+00:00");
  auto outcome = run(mls::submit_commit_data(handle(), staged(stage_own_commit())));
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(*outcome, mls::SubmitOutcome::won);
  ASSERT_EQ(content_of(swept), "stored by the sweep");

  auto rows = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u) << log_text();
  EXPECT_EQ((*rows)[0].id, swept);
  EXPECT_EQ((*rows)[0].conversation_id, kConversation);
  EXPECT_EQ((*rows)[0].sender_id, kMemberUser);
  EXPECT_EQ((*rows)[0].content, "stored by the sweep");
  auto again = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->empty()) << "announced once";
}

// A service that answers with hundreds of envelopes of random bytes under new ids, around
// real messages it also serves broken once: the placeholders count toward no unread figure,
// no more than the bound of them stay however many were served, and every real message is
// readable after the honest read, its placeholder healed or, where the bound took it, the
// message stored anew.
TEST_F(IngestPassTest, AnAnswerOfRandomBytesUnderNewIdsNeitherCountsAsUnreadNorBuriesTheConversation) {
  // The counters kept by the database's triggers, as on an unlocked account.
  ASSERT_TRUE(read_state::rebuild_unread_counters(db(), kMlsUser));
  const auto derived_unread = [this] {
    auto counts = read_state::derive_unread_counts(db(), kMlsUser);
    EXPECT_TRUE(counts) << counts.error().display();
    std::int64_t n = 0;
    if (counts)
      for (const auto& c : *counts)
        if (c.conversation_id == kConversation) n = c.count;
    return n;
  };
  std::vector<std::string> real;
  for (int i = 1; i <= 4; ++i) {
    real.push_back(test_ulid(kIngestT0, i));
    queue_chat(real.back(), "real " + std::to_string(i));
  }
  const std::int64_t forged = stores::kPlaceholdersKept + 100;
  std::mt19937_64 random(162);
  for (std::int64_t i = 0; i < forged; ++i) {
    crypto::Bytes noise(160);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    queue(test_ulid(kIngestT0, 100 + static_cast<std::uint64_t>(i)), "message", "mls:" + core::hex_lower(noise));
  }
  // The newest real message, after the noise: its placeholder is among those kept.
  real.push_back(test_ulid(kIngestT0, 100'000));
  queue_chat(real.back(), "real 5");

  answer_once(core::kCatchUpPath, 200, api::to_wire_json(with_ciphertext_broken(honest_answer(), real)).dump());
  ASSERT_TRUE(ingest());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL"), stores::kPlaceholdersKept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable IS NOT NULL", {real.back()}), 1);
  EXPECT_EQ(unread_here(), 0) << "placeholders are nothing to read";
  EXPECT_EQ(derived_unread(), 0);
  EXPECT_EQ(lines_with("oldest placeholder(s) past the"), 1u) << log_text();

  for (int read = 2; read <= kUnreadableReads; ++read) ASSERT_TRUE(ingest());
  for (std::size_t i = 0; i < real.size(); ++i) EXPECT_EQ(content_of(real[i]), "real " + std::to_string(i + 1));
  EXPECT_LE(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL"), stores::kPlaceholdersKept);
  EXPECT_EQ(count("SELECT COUNT(*) + 1 FROM undecryptable_reason r WHERE NOT EXISTS "
                  "(SELECT 1 FROM message m WHERE m.id = r.message_id AND m.undecryptable IS NOT NULL)"),
            1)
      << "a dropped or healed placeholder keeps no reason";
  EXPECT_EQ(unread_here(), 5) << "the real messages, and only they, are unread";
  EXPECT_EQ(derived_unread(), 5);
  EXPECT_EQ(service_cursor(), static_cast<std::int64_t>(real.size()) + forged) << "the noise is passed in the end";
}

}  // namespace
}  // namespace venlox::engine::testing
