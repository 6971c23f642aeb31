// The two roles against the in-process testbed, each driven on its own with the other side's
// calls made directly: the source's sealing window, re-sends, lost chunks, pauses and the
// service's verdicts; the receiver's checks of the status, its approval wait, its pauses and
// resumption, the catch-up acknowledgement and the completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "history_rows_fixture.hpp"
#include "two_device_transfer_fixture.hpp"
#include "venlox/core/ds/read_cursor_calls.hpp"
#include "venlox/engine/realtime/notifier.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_support;
using namespace std::chrono_literals;

// A driven clock (each wait passes at once and moves the time on by its limit) that acts at
// given times: a step run inside the first wait that ends at or past its time (the receiver
// acting while the source waits), and one run at the first reading of the time at or past its
// mark (a word arriving just as the source finds its window out).
class ScriptedClock final : public TransferClock {
 public:
  using Step = std::function<boost::asio::awaitable<void>()>;
  // The callback is taken out under the lock but called after it is released, because it may use
  // the clock itself and a std::mutex cannot be locked twice by one thread. The caller gets the
  // time read before the callback ran, so it still sees its window as run out while the callback's
  // word has already arrived.
  std::chrono::steady_clock::time_point now() override {
    std::function<void()> due;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard guard(mutex_);
      at = now_;
      if (on_reading_ && at >= reading_mark_) due = std::exchange(on_reading_, nullptr);
    }
    if (due) due();
    return at;
  }
  // Moves the time by the whole limit and returns false, as a wait that ran out. With waits of 3
  // s, a step set for 10 s runs inside the fourth, at 12 s.
  boost::asio::awaitable<bool> wait(realtime::Notifier::Ticket&, std::chrono::nanoseconds limit) override {
    std::vector<Step> due;
    {
      std::lock_guard guard(mutex_);
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
      for (auto& [at, step] : steps_) {
        // The exchange empties the slot, so a step runs once; the entry itself stays in the
        // vector.
        if (step && now_ >= at) due.push_back(std::exchange(step, nullptr));
      }
    }
    // Awaited after the lock is gone, since a step may read the clock. Steps that fall due in the
    // same wait run in the order they were added, not by their times.
    for (auto& step : due) co_await step();
    co_return false;
  }
  std::chrono::steady_clock::time_point time() {
    std::lock_guard guard(mutex_);
    return now_;
  }
  // `after` counts from the clock's present time and not from its start, so a step added after an
  // earlier run is placed relative to where that run ended.
  void during_wait_at(std::chrono::nanoseconds after, Step step) {
    std::lock_guard guard(mutex_);
    steps_.emplace_back(now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(after), std::move(step));
  }
  // There is one slot: a second call replaces a callback that has not run yet.
  void on_reading_at(std::chrono::nanoseconds after, std::function<void()> step) {
    std::lock_guard guard(mutex_);
    reading_mark_ = now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
    on_reading_ = std::move(step);
  }

 private:
  std::mutex mutex_;
  // The start is an arbitrary point that TheReceiversWordAsTheSourceStopsTakesTheCopyUp repeats to
  // measure elapsed time, so the two have to change together.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::pair<std::chrono::steady_clock::time_point, Step>> steps_;
  // Read only while on_reading_ is set, so its first value does not matter.
  std::chrono::steady_clock::time_point reading_mark_;
  std::function<void()> on_reading_;
};

class history_roles : public TwoDeviceTransferTest {
 protected:
  void SetUp() override {
    TwoDeviceTransferTest::SetUp();
    if (HasFatalFailure()) return;
    drive_clock();
    ASSERT_NO_FATAL_FAILURE(open_transfer({ReqConversation{.conversation_id = "c1", .mls_group_id = "c1", .is_dm = true}}));
    // The plan names c1 as eligible and defers nothing, matching the one conversation in the
    // request.
    ASSERT_NO_FATAL_FAILURE(fix_source_plan(R"({"eligible":["c1"],"deferred":[]})"));
  }
  // `rows` messages of 200,000 bytes in `conversation` (c1) on the source: two to a chunk.
  void source_messages(int rows, std::string_view conversation = "c1") {
    // Thirty rows make 15 chunks, more than the window of eight, so the source has to stop with
    // chunks still unsealed. Ids start again at message_id(0) on each call, and
    // open_channel_transfer empties the message table before it calls this. The row number is also
    // the seconds of sent_at, so up to 60 rows get a valid time.
    const std::string big(200'000, 'x');
    for (int i = 0; i < rows; ++i) {
      auto inserted = source_db().execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES (?1, ?4, 'u2', "
          "X'', ?2, ?3)",
          {SqlValue(std::string_view(message_id(i))), SqlValue(std::string_view(big)),
           SqlValue(std::string_view(fmt::format("2026-01-01T00:00:{:02}.000Z", i))), SqlValue(conversation)});
      ASSERT_TRUE(inserted) << inserted.error().display();
    }
  }
  // What the source's database still keeps for sending again, as opposed to held_indexes, which
  // reads what the service has.
  std::vector<std::uint32_t> stored_indexes() {
    auto chunks = load_outgoing_chunks(source_db(), kPairTransferId);
    EXPECT_TRUE(chunks);
    std::vector<std::uint32_t> out;
    for (const auto& chunk : *chunks) out.push_back(chunk.idx);
    return out;
  }
  std::vector<std::uint32_t> held_indexes() {
    std::vector<std::uint32_t> out;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& chunk : world.history_transfers.at(std::string(kPairTransferId)).chunks) out.push_back(chunk.idx);
    });
    return out;
  }
  // Acknowledges each index from 0 in order, through the receiver's real calls.
  void receiver_acks_through(std::uint32_t last) {
    for (std::uint32_t idx = 0; idx <= last; ++idx) {
      auto acked = run(core::ds_ack_chunk(receiver(), std::string(kPairTransferId), idx));
      ASSERT_TRUE(acked && std::holds_alternative<core::AckChunkResponse>(*acked));
    }
  }
  // Both ends are included: range(3, 10) has eight entries.
  std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  // Both rows and the service's record made afresh, the source's plan fixed.
  void fresh_transfer() {
    // The source's messages stay, so each case copies the same rows from the beginning.
    ASSERT_TRUE(source_db().execute("DELETE FROM history_transfer_outgoing"));
    ASSERT_TRUE(source_db().execute("DELETE FROM history_transfer_local"));
    ASSERT_TRUE(receiver_db().execute("DELETE FROM history_transfer_local"));
    on_world([](testbed::DsWorld& world) { world.history_transfers.clear(); });
    // Cleared before the transfer is opened, so that no answer left from the case before meets the
    // new transfer's calls.
    clear_overrides();
    ASSERT_NO_FATAL_FAILURE(open_transfer({ReqConversation{.conversation_id = "c1", .mls_group_id = "c1", .is_dm = true}}));
    ASSERT_NO_FATAL_FAILURE(fix_source_plan(R"({"eligible":["c1"],"deferred":[]})"));
  }
  // Takes the place of the clock set in SetUp and has to be called before the run it is meant for.
  // Each call gives a new clock with no steps, back at its starting time.
  std::shared_ptr<ScriptedClock> script_clock() {
    auto clock = std::make_shared<ScriptedClock>();
    transfer_runs(state()).set_clock(clock);
    return clock;
  }
  // The service takes the receiver's acknowledgement through `last`, as its route would, and
  // the word of it reaches the source's rooms; for a moment where no call of the source's may run.
  void acknowledged_on_the_service(std::int64_t last) {
    on_world([&](testbed::DsWorld& world) {
      auto& transfer = world.history_transfers.at(std::string(kPairTransferId));
      transfer.acked_through = last;
      // Drops what the receiver has taken: with chunks 0 to 7 held and `last` 2, chunks 3 to 7
      // remain. The index is widened to the signed type of `last`, so a negative `last` drops
      // nothing.
      std::erase_if(transfer.chunks, [&](const testbed::DsHeldChunk& c) { return static_cast<std::int64_t>(c.idx) <= last; });
    });
    heard(std::string("chunk_acked"));
  }
  // A sink that shows each view of the run to `see`.
  static ProgressSink watching(std::function<void(const TransferView&)> see) {
    // The sink reports success whatever `see` does, so watching a run does not stop it.
    return std::make_shared<std::function<std::expected<void, std::string>(const TransferView&)>>(
        [see = std::move(see)](const TransferView& view) -> std::expected<void, std::string> {
          see(view);
          return {};
        });
  }
  // The word is recorded before the wake-up, so a source woken by the signal finds it there.
  void heard(const std::string& word) {
    realtime::history_transfer_words(state())->heard(std::string(kPairTransferId), word);
    transfer_wake_signal(state()).notify_all();
  }
  std::vector<std::string> calls_since(std::size_t from) {
    auto all = history_calls();
    // The start is capped at the length of the list, so a mark past the end gives an empty result
    // and not an iterator out of range.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  // Leaves out status and other calls, so a comparison does not depend on how often the receiver
  // polled.
  std::vector<std::string> chunk_calls_since(std::size_t from) {
    std::vector<std::string> out;
    for (auto& call : calls_since(from)) {
      if (call.starts_with("chunk/get") || call.starts_with("chunk/ack")) out.push_back(std::move(call));
    }
    return out;
  }
  // The group channel g1, whose group both devices hold, so that every row copied into it lands.
  void hold_channel_group() {
    seed_conversation("g1");
    for (auto* db : {&source_db(), &receiver_db()}) ASSERT_NO_FATAL_FAILURE(hold_group_in(*db, "g1"));
  }
  // A transfer of `rows` messages of 200,000 bytes in g1 (two to a chunk) in place of any
  // before it. The source's first run offers the acceptance and seals chunks 0 to 7.
  void open_channel_transfer(int rows) {
    // Both message tables are emptied too, so received_messages counts the rows of this copy
    // alone.
    for (auto* db : {&source_db(), &receiver_db()}) {
      ASSERT_TRUE(db->execute("DELETE FROM message"));
      ASSERT_TRUE(db->execute("DELETE FROM history_transfer_local"));
    }
    ASSERT_TRUE(source_db().execute("DELETE FROM history_transfer_outgoing"));
    on_world([](testbed::DsWorld& world) { world.history_transfers.clear(); });
    ASSERT_NO_FATAL_FAILURE(open_transfer({ReqConversation{.conversation_id = "g1", .mls_group_id = "g1"}}));
    ASSERT_NO_FATAL_FAILURE(fix_source_plan(R"({"eligible":["g1"],"deferred":[]})"));
    ASSERT_NO_FATAL_FAILURE(source_messages(rows, "g1"));
    auto sealed = run_on(source());
    ASSERT_TRUE(sealed) << sealed.error().display();
    // The tests that follow count on a full first window, so `rows` must be enough to fill eight
    // chunks.
    ASSERT_EQ(stored_indexes(), range(0, 7));
  }
  std::int64_t received_messages() {
    auto n = receiver_db().query_optional_integer("SELECT COUNT(*) FROM message WHERE conversation_id = 'g1'");
    EXPECT_TRUE(n && *n);
    return n && *n ? **n : -1;
  }
  // Both roles in turns until the receiver completes; each message then stored once.
  void finish_copy(int rows) {
    // The source goes first so that there is something to read. With 30 messages, the receiver can
    // take chunks 0 to 7 and the source then has room for 8 to 14, so the limit of ten rounds
    // merely keeps a stuck copy from looping forever.
    for (int round = 0; round < 10; ++round) {
      auto sent = run_on(source());
      ASSERT_TRUE(sent) << sent.error().display();
      auto received = run_on(receiver());
      ASSERT_TRUE(received) << received.error().display();
      if (received->state == "completed") {
        EXPECT_EQ(received->rows_done, static_cast<std::uint64_t>(rows));
        EXPECT_EQ(received_messages(), rows);
        return;
      }
      // Any state but "failed" leads to another round; a failure ends the loop with its reason.
      ASSERT_NE(received->state, "failed") << received->error.value_or("");
    }
    FAIL() << "the copy did not complete";
  }
  std::vector<std::string> gets(std::uint32_t from, std::uint32_t to) {
    std::vector<std::string> out;
    for (std::uint32_t i = from; i <= to; ++i) out.push_back(fmt::format("chunk/get {}", i));
    return out;
  }
};

// The window is counted from the last acknowledged chunk. Eight chunks go out before any
// acknowledgement; once 0 to 2 are acknowledged, five remain and three more fit, so 8, 9 and 10
// are sealed and next_index becomes 11.
TEST_F(history_roles, TheSourceSealsEightAheadOfTheAcknowledgementsAndNoFurther) {
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  auto first = run_on(source());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->state, "paused") << "nothing moves once the window is full";
  EXPECT_EQ(ds_status().state, core::DsTransferState::accepted) << "the source offered its acceptance";
  EXPECT_EQ(stored_indexes(), range(0, 7));
  EXPECT_EQ(held_indexes(), range(0, 7));
  EXPECT_EQ(row_of(source_db()).next_index, 8u);

  ASSERT_NO_FATAL_FAILURE(receiver_acks_through(2));
  auto second = run_on(source());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->state, "paused");
  EXPECT_EQ(stored_indexes(), range(3, 10)) << "acknowledged chunks go, three more are sealed";
  EXPECT_EQ(row_of(source_db()).next_index, 11u);
  EXPECT_EQ(row_of(source_db()).chunks_done, 3u);
  EXPECT_EQ(second->error, std::nullopt);
}

// The peer window counts from the receiver's last sign of life: the source's own sending (held
// up by a busy service, then taken) and its own words about the copy do not lengthen it.
TEST_F(history_roles, TheSourcePausesOneWindowAfterTheReceiversLastSignWhateverItsOwnWork) {
  // Inserted once for both cases, since fresh_transfer keeps the messages.
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  struct Case {
    const char* what;
    bool own_words;
  };
  for (const Case& c : {Case{"chunks taken only at 40 s", false}, Case{"and its own words at every look", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh_transfer());
    auto clock = script_clock();
    auto first = run_on(source());
    ASSERT_TRUE(first && first->state == "paused");  // sealed 0 to 7, nobody read them
    // Without a count the 429 stands for each upload until clear_overrides removes it at 40 s.
    override_answer(core::kHistoryChunkPutPath, 429, "slow down", std::nullopt);
    std::optional<std::chrono::steady_clock::time_point> sign;
    clock->during_wait_at(10s, [&]() -> boost::asio::awaitable<void> {
      for (std::uint32_t idx = 0; idx <= 2; ++idx) {
        auto ack_call = core::ds_ack_chunk(receiver(), std::string(kPairTransferId), idx);
        auto acked = co_await std::move(ack_call);
        EXPECT_TRUE(acked && std::holds_alternative<core::AckChunkResponse>(*acked));
      }
      // Taken after the third acknowledgement, as the receiver's last sign of life, from which the
      // window is measured.
      sign = clock->time();
    });
    clock->during_wait_at(40s, [&]() -> boost::asio::awaitable<void> {
      clear_overrides();
      co_return;
    });
    // In the second case each view shown to the sink also brings a word of the source's own, which
    // must not count as a sign of the receiver.
    auto view = run(run_transfer(source(), std::string(kPairTransferId), watching([&, c](const TransferView&) {
      if (c.own_words) heard("chunk_stored");
    })));
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(view->state, "paused");
    EXPECT_EQ(held_indexes(), range(3, 10)) << "the source sent its three new chunks once the service took them";
    ASSERT_TRUE(sign);
    // The sign comes at about 10 s, so the pause is due at about 70 s. Had the uploads taken at 40
    // s started the window anew, it would come at about 100 s. The clock moves in whole waits, so
    // the pause may fall a little past the 60 s.
    EXPECT_GE(clock->time() - *sign, 60s);
    EXPECT_LT(clock->time() - *sign, 63s) << "paused one window after the receiver's acknowledgement";
  }
}

// The receiver's word that it reads again takes the copy up even when it comes as the source
// stops: as the window runs out, or while the pause is being written.
TEST_F(history_roles, TheReceiversWordAsTheSourceStopsTakesTheCopyUp) {
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  struct Case {
    const char* what;
    bool at_the_pause;
  };
  for (const Case& c : {Case{"as the window runs out", false}, Case{"while the pause is written", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh_transfer());
    auto clock = script_clock();
    // The acknowledgement is made during the reading that shows the window run out, after the
    // source's last wait, so no wake-up from a wait can carry it.
    if (!c.at_the_pause) clock->on_reading_at(60s, [&] { acknowledged_on_the_service(2); });
    bool paused_once = false;
    std::vector<std::string> states;
    auto view = run(run_transfer(source(), std::string(kPairTransferId), watching([&, c](const TransferView& seen) {
      states.push_back(seen.state);
      // Acts on the first pause alone. Without the flag each later pause would bring a new word
      // and take the source up again.
      if (c.at_the_pause && seen.state == "paused" && !paused_once) {
        paused_once = true;
        acknowledged_on_the_service(2);
      }
    })));
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(view->state, "paused") << "the receiver went quiet again";
    // Three chunks done and next_index 11 show that the source went back to work after the word:
    // it took the acknowledgement of 0 to 2 and filled the three free places.
    EXPECT_EQ(row_of(source_db()).chunks_done, 3u) << "the acknowledgement was taken";
    EXPECT_EQ(row_of(source_db()).next_index, 11u) << "three more chunks were sealed";
    EXPECT_EQ(held_indexes(), range(3, 10));
    EXPECT_EQ(states.back(), "paused");
  }
  // A word of this side's own as the window runs out does not hold the pause off.
  ASSERT_NO_FATAL_FAILURE(fresh_transfer());
  auto clock = script_clock();
  // Same moment as before, but the word is "chunk_stored" and the service's record is left as it
  // was. The source must pause with next_index still 8.
  clock->on_reading_at(60s, [&] { heard("chunk_stored"); });
  auto view = run_on(source());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "paused");
  EXPECT_EQ(row_of(source_db()).next_index, 8u);
  EXPECT_LT(clock->time() - std::chrono::steady_clock::time_point(std::chrono::hours(1000)), 63s);
}

TEST_F(history_roles, TheSourceResendsOnlyWhatTheServiceLacksAndStopsAtABusyAnswer) {
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  ASSERT_TRUE(run_on(source()));
  // The service now holds 3 to 7, and the window has room for three new chunks.
  ASSERT_NO_FATAL_FAILURE(receiver_acks_through(2));

  // The service says it holds only through 3: index 4 is re-sent first, 3 is not.
  core::TransferStatusResponse status = ds_status();
  // The real status is taken and one field changed, so the rest of the answer still fits this
  // transfer.
  status.stored_through = 3;
  // The count of 1 spends the override on the first status call; later ones get the service's own
  // answer.
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
  std::size_t mark = history_calls().size();
  ASSERT_TRUE(run_on(source()));
  auto calls = calls_since(mark);
  auto first_put = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("chunk/put"); });
  ASSERT_NE(first_put, calls.end());
  // 4 to 7 are the chunks the false status leaves out, and 8 is the first new one, so sending
  // again comes before sealing.
  EXPECT_EQ(std::vector<std::string>(first_put, first_put + 5),
            (std::vector<std::string>{"chunk/put 4", "chunk/put 5", "chunk/put 6", "chunk/put 7", "chunk/put 8"}));

  // A busy answer to a re-send ends the re-sending, and that pass seals nothing new.
  clear_overrides();
  status = ds_status();
  status.stored_through = 3;
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
  // One refusal is enough: it meets the first chunk sent again, index 4.
  override_answer(core::kHistoryChunkPutPath, 429, "slow down", 1);
  mark = history_calls().size();
  const std::uint32_t before = row_of(source_db()).next_index;
  ASSERT_TRUE(run_on(source()));
  calls = calls_since(mark);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "status");
  EXPECT_EQ(calls[1], "chunk/put 4");
  EXPECT_EQ(calls[2], "status") << "the next call starts a new pass";
  // An unchanged next_index shows that nothing was sealed after the refusal, though the source ran
  // on to a new pass.
  EXPECT_EQ(row_of(source_db()).next_index, before);
}

TEST_F(history_roles, ASealedChunkHeldNeitherHereNorByTheServiceFailsTheTransfer) {
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  ASSERT_TRUE(run_on(source()));  // sealed 0 to 7
  // Leaves chunks 0 to 3 in the source's database, while its row still counts eight as sealed.
  ASSERT_TRUE(source_db().execute("DELETE FROM history_transfer_outgoing WHERE idx > 3"));
  core::TransferStatusResponse status = ds_status();
  // The service claims to hold chunks through 4, so 4 is covered but 5 is in neither place. A
  // sealed chunk that can be sent by nobody ends the transfer.
  status.stored_through = 4;
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 2);
  auto view = run_on(source());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "failed");
  EXPECT_EQ(view->error, "a sealed chunk was lost before upload");
  // Cleared so that the next status is the service's own and shows whether the cancellation
  // reached it.
  clear_overrides();
  EXPECT_EQ(ds_status().state, core::DsTransferState::cancelled) << "the service is told";
  EXPECT_TRUE(stored_indexes().empty());
}

// Each case opens a new transfer and then arranges one answer of the service. A busy service is a
// pause with no error recorded; a declined request or an answer that does not fit the transfer
// ends it with a reason.
TEST_F(history_roles, TheServicesVerdictEndsOrPausesTheSource) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string state;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a busy status for 60 seconds", [&] { override_answer(core::kHistoryStatusPath, 429, "", std::nullopt); }, "paused",
       std::nullopt},
      {"a declined request",
       [&] { ASSERT_TRUE(run(core::ds_decline_transfer(source(), std::string(kPairTransferId)))); }, "cancelled",
       "Cancelled on the other device."},
      {"an answer about another transfer between the same devices",
       [&] {
         // Starts from the true status and changes the id alone, so the matching devices must not
         // be enough to accept it.
         core::TransferStatusResponse status = ds_status();
         status.transfer_id = "01JANOTHERTRANSFER00000000";
         override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
       },
       "failed", "the DS answered for another transfer"},
      {"an answer naming another receiver",
       [&] {
         core::TransferStatusResponse status = ds_status();
         // The other way round: the transfer id is right, and the receiver's device alone is
         // wrong.
         status.dst_device_id = "d3";
         override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
       },
       "failed", "the DS answered for another transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(source_db().execute("DELETE FROM history_transfer_local"));
    ASSERT_TRUE(receiver_db().execute("DELETE FROM history_transfer_local"));
    on_world([](testbed::DsWorld& world) { world.history_transfers.clear(); });
    clear_overrides();
    ASSERT_NO_FATAL_FAILURE(open_transfer({ReqConversation{.conversation_id = "c1", .mls_group_id = "c1"}}));
    // Runs after the new transfer is open, since several cases read its status first. An ASSERT
    // inside the function leaves only that function, which is why the call is wrapped.
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    auto view = run_on(source());
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(view->state, c.state);
    EXPECT_EQ(view->error, c.error);
  }
}

TEST_F(history_roles, TheReceiverRefusesAStatusForAnotherDeviceEvenInLetterCase) {
  core::TransferStatusResponse status = ds_status();
  // Differs from the true id in letter case alone, so a comparison that ignored case would let it
  // through.
  status.dst_device_id = "D2";
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "failed");
  EXPECT_EQ(view->error, "the DS answered for another transfer");
}

TEST_F(history_roles, TheReceiverWaitsTwoMinutesForApprovalAndKeepsWaitingNextRun) {
  // The driven clock moves by the limit of each wait, so the two minutes pass without real
  // waiting, and the upper bound of 123 s leaves room for the last step.
  const auto started = clock_->now();
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "awaiting_approval");
  EXPECT_GE(clock_->now() - started, 120s);
  EXPECT_LT(clock_->now() - started, 123s);
  EXPECT_TRUE(row_of(receiver_db()).kem_sk) << "the secret stays until the acceptance";
  // Measured from a new mark, because the clock runs on from where the first run left it.
  const auto again = clock_->now();
  auto next = run_on(receiver());
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->state, "awaiting_approval");
  EXPECT_GE(clock_->now() - again, 120s) << "a new run waits its own two minutes";
}

TEST_F(history_roles, TheReceiverPausesWhileNoChunkComesAndResumesAtTheSameIndex) {
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  // A missing chunk means the source has not sent it yet, so a standing 404 has to end in a pause
  // and not in a failure.
  override_answer(core::kHistoryChunkGetPath, 404, "", std::nullopt);
  auto paused = run_on(receiver());
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->state, "paused");
  const TransferLocalRow after = row_of(receiver_db());
  EXPECT_TRUE(after.transfer_key) << "the acceptance was verified and its key kept";
  // The secret has done its work once the transfer key is derived, so the row keeps the key in its
  // place.
  EXPECT_FALSE(after.kem_sk);
  EXPECT_EQ(after.next_index, 0u);
  EXPECT_TRUE(crypto::ct_equal(after.transfer_key->view(), key_));

  // The source's first chunk arrives; the next run goes on with index 0, then waits for 1.
  clear_overrides();
  // The first chunk has no predecessor, so its previous hash is the text form of 32 zero bytes,
  // the value the receiver's chain starts from.
  ChunkPlain chunk{.transfer_id = std::string(kPairTransferId), .index = 0, .prev_hash = chain_hash_text(crypto::Bytes(32, 0))};
  const crypto::Bytes plain = *encode_chunk(chunk);
  // Sealed as not final, so the receiver takes it and then looks for chunk 1 instead of
  // completing.
  auto sealed = seal_chunk(key_, kPairTransferId, 0, false, plain);
  ASSERT_TRUE(sealed);
  auto put = run(core::ds_put_chunk(source(), core::PutChunkRequest{.transfer_id = std::string(kPairTransferId), .idx = 0,
                                                                     .sealed = api::base64_encode(*sealed)}));
  ASSERT_TRUE(put);
  const std::size_t mark = history_calls().size();
  auto resumed = run_on(receiver());
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->state, "paused");
  auto calls = calls_since(mark);
  auto first_get = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("chunk/get"); });
  ASSERT_NE(first_get, calls.end());
  EXPECT_EQ(*first_get, "chunk/get 0");
  // The acknowledgement follows the fetch directly, with no other call between them.
  EXPECT_EQ(*(first_get + 1), "chunk/ack 0");
  EXPECT_EQ(row_of(receiver_db()).next_index, 1u);
  // The row now holds the hash of the plaintext just taken, against which chunk 1 would be
  // checked.
  EXPECT_EQ(row_of(receiver_db()).prev_hash, chain_hash(plain));
}

TEST_F(history_roles, TheReceiverRepeatsALostAcknowledgementBeforeFetching) {
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  // Filler that would not open as a chunk. That does no harm here, because the row already stands
  // at index 5 and none of the five is fetched.
  for (std::uint32_t idx = 0; idx < 5; ++idx) {
    auto put = run(core::ds_put_chunk(source(), core::PutChunkRequest{.transfer_id = std::string(kPairTransferId), .idx = idx,
                                                                       .sealed = api::base64_encode(crypto::Bytes(64, 1))}));
    ASSERT_TRUE(put);
  }
  for (std::uint32_t idx = 0; idx <= 3; ++idx) {
    ASSERT_TRUE(run(core::ds_ack_chunk(receiver(), std::string(kPairTransferId), idx)));
  }
  // The row says that 0 to 4 were taken, while the service has acknowledgements through 3 alone:
  // the state after the acknowledgement of 4 was lost.
  ASSERT_TRUE(receiver_db().execute(
      "UPDATE history_transfer_local SET state = 'transferring', kem_sk = NULL, transfer_key = ?1, next_index = 5, "
      "chunks_done = 5 WHERE transfer_id = ?2",
      {SqlValue(core::db::Blob{key_}), SqlValue(kPairTransferId)}));
  const std::size_t mark = history_calls().size();
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  auto calls = calls_since(mark);
  ASSERT_GE(calls.size(), 4u);
  // The first status shows the gap, so chunk 4 is acknowledged again and the status read anew
  // before the receiver asks for 5.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"status", "chunk/ack 4", "status", "chunk/get 5"}));
}

TEST_F(history_roles, ACompletionAnsweredWithAConflictStillCompletesOnce) {
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  // With final_index 0 and next_index 1 the last chunk has already been taken, so completing is
  // all that is left for the run.
  ASSERT_TRUE(receiver_db().execute(
      "UPDATE history_transfer_local SET state = 'transferring', kem_sk = NULL, transfer_key = ?1, next_index = 1, "
      "chunks_done = 1, final_index = 0 WHERE transfer_id = ?2",
      {SqlValue(core::db::Blob{key_}), SqlValue(kPairTransferId)}));
  ASSERT_TRUE(run(core::ds_put_chunk(source(), core::PutChunkRequest{.transfer_id = std::string(kPairTransferId), .idx = 0,
                                                                      .sealed = api::base64_encode(crypto::Bytes(64, 1))})));
  ASSERT_TRUE(run(core::ds_ack_chunk(receiver(), std::string(kPairTransferId), 0)));
  // The conflict is answered once, as if an earlier completion had been recorded, and the receiver
  // must treat it as done.
  override_answer(core::kHistoryCompletePath, 409, "already", 1);
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "completed");
  EXPECT_FALSE(row_of(receiver_db()).transfer_key);
  std::vector<nlohmann::ordered_json> events;
  on_world([&](testbed::DsWorld& world) { events = world.security_events; });
  std::size_t completions = 0;
  for (const auto& entry : events) {
    // value() gives its default for a missing field, so events of other kinds pass through the
    // loop without an exception.
    const auto& event = entry.at("event");
    if (event.value("kind", "") == "history_transfer_completed") {
      ++completions;
      EXPECT_EQ(event.value("metadata", ""), "via=link");
      EXPECT_EQ(event.value("device_id", ""), engine::testing::kMlsDevice);
    }
  }
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(bodies_sent_to(core::kReadCursorsPath).size(), 1u) << "one convergence";
  // The conflict is not followed by a second attempt.
  EXPECT_EQ(bodies_sent_to(core::kHistoryCompletePath).size(), 1u);
}

// Behind a full batch the receiver fetches, opens and checks the next one while the first is
// imported, and takes it in the next cycle: every chunk is fetched once and acknowledged only
// after the import that stored it.
TEST_F(history_roles, TheReceiverReadsTheNextBatchAheadAndTakesEachChunkOnce) {
  ASSERT_NO_FATAL_FAILURE(hold_channel_group());
  ASSERT_NO_FATAL_FAILURE(open_channel_transfer(30));
  const std::size_t mark = history_calls().size();
  auto first = run_on(receiver());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->state, "paused") << "chunk 8 is not sealed yet";
  // Read as batches of four: 4 to 7 are fetched before the acknowledgement of 3, and 8 is asked
  // for before the acknowledgement of 7. One acknowledgement, of the last index, covers a whole
  // batch.
  const auto calls = chunk_calls_since(mark);
  std::vector<std::string> expected = gets(0, 7);
  for (const char* call : {"chunk/ack 3", "chunk/get 8", "chunk/ack 7"}) expected.push_back(call);
  // Checked first, because the slice below would run past the end of a shorter list.
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected)
      << "chunks 4 to 7 come beside the import of 0 to 3, and 8 is looked for beside theirs";
  EXPECT_TRUE(std::all_of(calls.begin() + static_cast<std::ptrdiff_t>(expected.size()), calls.end(),
                          [](const std::string& call) { return call == "chunk/get 8"; }))
      << "then the receiver waits for chunk 8";
  EXPECT_EQ(row_of(receiver_db()).next_index, 8u);
  // Eight chunks with two messages each.
  EXPECT_EQ(received_messages(), 16);
  ASSERT_NO_FATAL_FAILURE(finish_copy(30));
}

// A run that stops while it holds a batch read ahead drops it: nothing of it is stored or
// acknowledged, and the next run fetches it again from where the row stands and stores it once.
TEST_F(history_roles, ABatchReadAheadIsDroppedWhenTheRunStopsAndTakenOnceByTheNext) {
  // `chunk_calls` is the exact list of fetches and acknowledgements expected of the stopped run,
  // and `next_index` is where its row must stand afterwards.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    ProgressSink sink;
    bool run_fails;
    std::vector<std::string> chunk_calls;
    std::uint32_t next_index;
  };
  // The service turns busy once the first batch has landed: the run waits, then returns.
  auto busy_after_first_batch = std::make_shared<std::function<std::expected<void, std::string>(const TransferView&)>>(
      [this](const TransferView& view) -> std::expected<void, std::string> {
        // Four chunks done means the first batch is stored. By then 4 to 7 have been fetched, so
        // the run stops while it holds them.
        if (view.chunks_done == 4) override_answer(core::kHistoryStatusPath, 429, "", std::nullopt);
        return {};
      });
  // 3 is acknowledged because its import finished; there is no acknowledgement of 7, as the second
  // batch was not stored.
  std::vector<std::string> first_acknowledged = gets(0, 7);
  first_acknowledged.push_back("chunk/ack 3");
  const std::vector<Case> cases = {
      {"the service turns busy after the first batch", [] {}, busy_after_first_batch, false, first_acknowledged, 4},
      {"the import of the first batch fails",
       [this] {
         // Chunk 2 holds messages 4 and 5.
         ASSERT_TRUE(receiver_db().execute(fmt::format(
             "CREATE TEMP TRIGGER refuse_copied_row BEFORE INSERT ON message WHEN NEW.id = '{}' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
             message_id(5))));
       },
       ignoring_sink(), true, gets(0, 7), 0},
  };
  ASSERT_NO_FATAL_FAILURE(hold_channel_group());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_overrides();
    ASSERT_NO_FATAL_FAILURE(open_channel_transfer(30));
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    std::size_t mark = history_calls().size();
    auto stopped = run(run_transfer(receiver(), std::string(kPairTransferId), c.sink));
    // A busy service still gives a view, whereas the refused import comes back from the run as an
    // error.
    EXPECT_EQ(stopped.has_value(), !c.run_fails);
    EXPECT_EQ(chunk_calls_since(mark), c.chunk_calls) << "read ahead, never acknowledged";
    EXPECT_EQ(row_of(receiver_db()).next_index, c.next_index);
    // Two messages to a chunk: 8 after the first case, where the row stands at 4, and none after
    // the second, where it stands at 0.
    EXPECT_EQ(received_messages(), static_cast<std::int64_t>(c.next_index) * 2) << "nothing of the read-ahead stored";

    clear_overrides();
    // The first case made no trigger, hence IF EXISTS. It has to go before finish_copy, which
    // would otherwise meet the same refusal.
    ASSERT_TRUE(receiver_db().execute("DROP TRIGGER IF EXISTS refuse_copied_row"));
    mark = history_calls().size();
    ASSERT_NO_FATAL_FAILURE(finish_copy(30));
    const auto again = chunk_calls_since(mark);
    // Chunk 4 opens the batch that was read ahead in both cases, so a second fetch of it shows
    // that nothing was kept from the stopped run.
    EXPECT_NE(std::find(again.begin(), again.end(), "chunk/get 4"), again.end()) << "the dropped batch is fetched again";
  }
}

}  // namespace
}  // namespace venlox::engine::history_transfer
