// The two roles against the in-process testbed, each driven on its own with the other side's
// calls made directly: the source's sealing window, re-sends, lost chunks, pauses and the
// service's verdicts; the receiver's checks of the status, its approval wait, its pauses and
// resumption, the catch-up acknowledgement and the completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "history_rows_fixture.hpp"
#include "two_device_transfer_fixture.hpp"
#include "venlox/core/ds/read_cursor_calls.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_support;
using namespace std::chrono_literals;

class history_roles : public TwoDeviceTransferTest {
 protected:
  void SetUp() override {
    TwoDeviceTransferTest::SetUp();
    if (HasFatalFailure()) return;
    drive_clock();
    ASSERT_NO_FATAL_FAILURE(open_transfer({ReqConversation{.conversation_id = "c1", .mls_group_id = "c1", .is_dm = true}}));
    ASSERT_NO_FATAL_FAILURE(fix_source_plan(R"({"eligible":["c1"],"deferred":[]})"));
  }
  // `rows` messages of 200,000 bytes in c1 on the source: two to a chunk.
  void source_messages(int rows) {
    const std::string big(200'000, 'x');
    for (int i = 0; i < rows; ++i) {
      auto inserted = source_db().execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES (?1, 'c1', 'u2', "
          "X'', ?2, ?3)",
          {SqlValue(std::string_view(message_id(i))), SqlValue(std::string_view(big)),
           SqlValue(std::string_view(fmt::format("2026-01-01T00:00:{:02}.000Z", i)))});
      ASSERT_TRUE(inserted) << inserted.error().display();
    }
  }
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
  void receiver_acks_through(std::uint32_t last) {
    for (std::uint32_t idx = 0; idx <= last; ++idx) {
      auto acked = run(core::ds_ack_chunk(receiver(), std::string(kPairTransferId), idx));
      ASSERT_TRUE(acked && std::holds_alternative<core::AckChunkResponse>(*acked));
    }
  }
  std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  std::vector<std::string> calls_since(std::size_t from) {
    auto all = history_calls();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
};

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

TEST_F(history_roles, TheSourceResendsOnlyWhatTheServiceLacksAndStopsAtABusyAnswer) {
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  ASSERT_TRUE(run_on(source()));
  ASSERT_NO_FATAL_FAILURE(receiver_acks_through(2));

  // The service says it holds only through 3: index 4 is re-sent first, 3 is not.
  core::TransferStatusResponse status = ds_status();
  status.stored_through = 3;
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
  std::size_t mark = history_calls().size();
  ASSERT_TRUE(run_on(source()));
  auto calls = calls_since(mark);
  auto first_put = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("chunk/put"); });
  ASSERT_NE(first_put, calls.end());
  EXPECT_EQ(std::vector<std::string>(first_put, first_put + 5),
            (std::vector<std::string>{"chunk/put 4", "chunk/put 5", "chunk/put 6", "chunk/put 7", "chunk/put 8"}));

  // A busy answer to a re-send ends the re-sending, and that pass seals nothing new.
  clear_overrides();
  status = ds_status();
  status.stored_through = 3;
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
  override_answer(core::kHistoryChunkPutPath, 429, "slow down", 1);
  mark = history_calls().size();
  const std::uint32_t before = row_of(source_db()).next_index;
  ASSERT_TRUE(run_on(source()));
  calls = calls_since(mark);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "status");
  EXPECT_EQ(calls[1], "chunk/put 4");
  EXPECT_EQ(calls[2], "status") << "the next call starts a new pass";
  EXPECT_EQ(row_of(source_db()).next_index, before);
}

TEST_F(history_roles, ASealedChunkHeldNeitherHereNorByTheServiceFailsTheTransfer) {
  ASSERT_NO_FATAL_FAILURE(source_messages(30));
  ASSERT_TRUE(run_on(source()));  // sealed 0 to 7
  ASSERT_TRUE(source_db().execute("DELETE FROM history_transfer_outgoing WHERE idx > 3"));
  core::TransferStatusResponse status = ds_status();
  status.stored_through = 4;
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 2);
  auto view = run_on(source());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "failed");
  EXPECT_EQ(view->error, "a sealed chunk was lost before upload");
  clear_overrides();
  EXPECT_EQ(ds_status().state, core::DsTransferState::cancelled) << "the service is told";
  EXPECT_TRUE(stored_indexes().empty());
}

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
         core::TransferStatusResponse status = ds_status();
         status.transfer_id = "01JANOTHERTRANSFER00000000";
         override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
       },
       "failed", "the DS answered for another transfer"},
      {"an answer naming another receiver",
       [&] {
         core::TransferStatusResponse status = ds_status();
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
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    auto view = run_on(source());
    ASSERT_TRUE(view) << view.error().display();
    EXPECT_EQ(view->state, c.state);
    EXPECT_EQ(view->error, c.error);
  }
}

TEST_F(history_roles, TheReceiverRefusesAStatusForAnotherDeviceEvenInLetterCase) {
  core::TransferStatusResponse status = ds_status();
  status.dst_device_id = "D2";
  override_answer(core::kHistoryStatusPath, 200, status_text(status), 1);
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "failed");
  EXPECT_EQ(view->error, "the DS answered for another transfer");
}

TEST_F(history_roles, TheReceiverWaitsTwoMinutesForApprovalAndKeepsWaitingNextRun) {
  const auto started = clock_->now();
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "awaiting_approval");
  EXPECT_GE(clock_->now() - started, 120s);
  EXPECT_LT(clock_->now() - started, 123s);
  EXPECT_TRUE(row_of(receiver_db()).kem_sk) << "the secret stays until the acceptance";
  const auto again = clock_->now();
  auto next = run_on(receiver());
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->state, "awaiting_approval");
  EXPECT_GE(clock_->now() - again, 120s) << "a new run waits its own two minutes";
}

TEST_F(history_roles, TheReceiverPausesWhileNoChunkComesAndResumesAtTheSameIndex) {
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  override_answer(core::kHistoryChunkGetPath, 404, "", std::nullopt);
  auto paused = run_on(receiver());
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->state, "paused");
  const TransferLocalRow after = row_of(receiver_db());
  EXPECT_TRUE(after.transfer_key) << "the acceptance was verified and its key kept";
  EXPECT_FALSE(after.kem_sk);
  EXPECT_EQ(after.next_index, 0u);
  EXPECT_TRUE(crypto::ct_equal(after.transfer_key->view(), key_));

  // The source's first chunk arrives; the next run goes on with index 0, then waits for 1.
  clear_overrides();
  ChunkPlain chunk{.transfer_id = std::string(kPairTransferId), .index = 0, .prev_hash = chain_hash_text(crypto::Bytes(32, 0))};
  const crypto::Bytes plain = *encode_chunk(chunk);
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
  EXPECT_EQ(*(first_get + 1), "chunk/ack 0");
  EXPECT_EQ(row_of(receiver_db()).next_index, 1u);
  EXPECT_EQ(row_of(receiver_db()).prev_hash, chain_hash(plain));
}

TEST_F(history_roles, TheReceiverRepeatsALostAcknowledgementBeforeFetching) {
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  for (std::uint32_t idx = 0; idx < 5; ++idx) {
    auto put = run(core::ds_put_chunk(source(), core::PutChunkRequest{.transfer_id = std::string(kPairTransferId), .idx = idx,
                                                                       .sealed = api::base64_encode(crypto::Bytes(64, 1))}));
    ASSERT_TRUE(put);
  }
  for (std::uint32_t idx = 0; idx <= 3; ++idx) {
    ASSERT_TRUE(run(core::ds_ack_chunk(receiver(), std::string(kPairTransferId), idx)));
  }
  ASSERT_TRUE(receiver_db().execute(
      "UPDATE history_transfer_local SET state = 'transferring', kem_sk = NULL, transfer_key = ?1, next_index = 5, "
      "chunks_done = 5 WHERE transfer_id = ?2",
      {SqlValue(core::db::Blob{key_}), SqlValue(kPairTransferId)}));
  const std::size_t mark = history_calls().size();
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  auto calls = calls_since(mark);
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"status", "chunk/ack 4", "status", "chunk/get 5"}));
}

TEST_F(history_roles, ACompletionAnsweredWithAConflictStillCompletesOnce) {
  ASSERT_NO_FATAL_FAILURE(post_acceptance());
  ASSERT_TRUE(receiver_db().execute(
      "UPDATE history_transfer_local SET state = 'transferring', kem_sk = NULL, transfer_key = ?1, next_index = 1, "
      "chunks_done = 1, final_index = 0 WHERE transfer_id = ?2",
      {SqlValue(core::db::Blob{key_}), SqlValue(kPairTransferId)}));
  ASSERT_TRUE(run(core::ds_put_chunk(source(), core::PutChunkRequest{.transfer_id = std::string(kPairTransferId), .idx = 0,
                                                                      .sealed = api::base64_encode(crypto::Bytes(64, 1))})));
  ASSERT_TRUE(run(core::ds_ack_chunk(receiver(), std::string(kPairTransferId), 0)));
  override_answer(core::kHistoryCompletePath, 409, "already", 1);
  auto view = run_on(receiver());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "completed");
  EXPECT_FALSE(row_of(receiver_db()).transfer_key);
  std::vector<nlohmann::ordered_json> events;
  on_world([&](testbed::DsWorld& world) { events = world.security_events; });
  std::size_t completions = 0;
  for (const auto& entry : events) {
    const auto& event = entry.at("event");
    if (event.value("kind", "") == "history_transfer_completed") {
      ++completions;
      EXPECT_EQ(event.value("metadata", ""), "via=link");
      EXPECT_EQ(event.value("device_id", ""), engine::testing::kMlsDevice);
    }
  }
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(bodies_sent_to(core::kReadCursorsPath).size(), 1u) << "one convergence";
  EXPECT_EQ(bodies_sent_to(core::kHistoryCompletePath).size(), 1u);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
