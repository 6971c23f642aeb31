// Runs of a history copy: an ended row is only reported, a second run follows the owner and
// returns when it lets go, the backoff on a driven clock, failures and pauses written to the
// row, and the one log line of a failed background run.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "driven_transfer_clock.hpp"
#include "history_test_values.hpp"
#include "venlox/api/json.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;
using history_transfer::test_support::DrivenClock;

using namespace std::chrono_literals;

// Collects what a run reports; can be made to fail every call, as a closed channel does.
struct Collected {
  std::mutex mutex;
  std::vector<TransferView> views;
  std::atomic<std::size_t> count = 0;
  bool fail = false;
};
ProgressSink collecting(std::shared_ptr<Collected> into) {
  return std::make_shared<std::function<std::expected<void, std::string>(const TransferView&)>>(
      [into](const TransferView& view) -> std::expected<void, std::string> {
        {
          std::lock_guard guard(into->mutex);
          into->views.push_back(view);
        }
        ++into->count;
        if (into->fail) return std::unexpected(std::string("channel closed"));
        return {};
      });
}


class history_run : public testing::LoggedStateTest {
 protected:
  void sign_in() {
    run(state_->ds().signed_in_user.set(core::SignedInSession{.user_id = "u1"}));
    run(state_->ds().device_id.set(std::string("d-self")));
  }
  void insert(std::string id, TransferRole role, TransferState state) {
    NewTransferRow row{.transfer_id = std::move(id), .role = role, .peer_device_id = "d-peer",
                       .peer_device_name = "Laptop", .via = "link", .state = state, .req = kReq};
    if (role == TransferRole::dst && is_open_state(state)) row.kem_sk = crypto::ByteView(kKemSk);
    auto inserted = insert_transfer_local(*state_->db()->connection, row);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  std::size_t log_count(std::string_view needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(history_run, AnEndedTransferIsReportedOnceAndTheViewCarriesNoSecrets) {
  open_database();
  sign_in();
  insert("t1", TransferRole::dst, TransferState::awaiting_approval);
  ASSERT_TRUE(end_transfer_local(*state_->db()->connection, "t1", TransferState::declined, std::string("no thanks")));
  ASSERT_TRUE(state_->db()->connection->execute(
      "UPDATE history_transfer_local SET deferred_count = 2, local_deferred = 3, rows_done = 7 WHERE transfer_id = 't1'"));
  auto collected = std::make_shared<Collected>();
  collected->fail = true;  // a failing sink changes nothing
  // No delivery address is configured: any call to the service would fail the run.
  auto view = run(run_transfer(state_, "t1", collecting(collected)));
  ASSERT_TRUE(view) << view.error().display();
  ASSERT_EQ(collected->views.size(), 1u);
  EXPECT_EQ(collected->views[0], *view);
  EXPECT_EQ(view->state, "declined");
  EXPECT_EQ(view->role, "receiver");
  EXPECT_EQ(view->deferred_conversations, 5u);
  EXPECT_EQ(view->error, "no thanks");
  auto text = api::to_json_text(transfer_view_json(*view));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"transfer_id\":\"t1\",\"role\":\"receiver\",\"peer_device_id\":\"d-peer\",\"peer_device_name\":"
                   "\"Laptop\",\"via\":\"link\",\"state\":\"declined\",\"chunks_done\":0,\"rows_done\":7,"
                   "\"rows_skipped\":0,\"deferred_conversations\":5,\"estimated_total\":null,\"error\":\"no thanks\","
                   "\"updated_at\":\"" + view->updated_at + "\"}");
  EXPECT_EQ(*api::to_json_text(transfer_views_json({})), "[]");
  EXPECT_FALSE(is_run_active(*state_, "d-self", "t1")) << "the claim is let go";
}

TEST_F(history_run, ARunNeedsASignedInDeviceAnOpenDatabaseAndTheRow) {
  run(state_->ds().signed_in_user.set(core::SignedInSession{.user_id = "u1"}));
  auto no_device = run(run_transfer(state_, "t1", ignoring_sink()));
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().display(), "device_id not set \u2014 sign-in incomplete");
  sign_in();
  auto no_database = run(run_transfer(state_, "t1", ignoring_sink()));
  ASSERT_FALSE(no_database);
  EXPECT_EQ(no_database.error().display(), "not signed in");
  open_database();
  auto no_row = run(run_transfer(state_, "t1", ignoring_sink()));
  ASSERT_FALSE(no_row);
  EXPECT_EQ(core::core_error_to_string(no_row.error()), "core_error:history_not_found: No such transfer.");
  EXPECT_FALSE(is_run_active(*state_, "d-self", "t1"));
}

TEST_F(history_run, AFollowerForwardsViewsAndReturnsWhenTheOwnerLetsGo) {
  open_database();
  sign_in();
  insert("t1", TransferRole::src, TransferState::paused);
  auto owner = claim_run(state_, "d-self", "t1");
  ASSERT_TRUE(owner);
  ASSERT_FALSE(claim_run(state_, "d-self", "t1")) << "one owner per transfer";
  auto collected = std::make_shared<Collected>();
  auto follower = boost::asio::co_spawn(runtime_.executor(), run_transfer(state_, "t1", collecting(collected)),
                                        boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (collected->count < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(collected->count, 1u);
  ASSERT_EQ(follower.wait_for(0s), std::future_status::timeout) << "it waits while the owner runs";
  // The owner reports progress: the follower forwards it at once.
  auto reported = run(report_progress(state_, "t1", ignoring_sink()));
  ASSERT_TRUE(reported);
  while (collected->count < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(collected->count, 2u);
  owner->release_run();
  ASSERT_EQ(follower.wait_until(deadline), std::future_status::ready);
  auto view = follower.get();
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->state, "paused") << "the last view it read";
  EXPECT_EQ(collected->count, 3u);
  EXPECT_TRUE(claim_run(state_, "d-self", "t1")) << "the pair is free again";
}

TEST_F(history_run, TheBackoffDoublesToTwoSecondsAndGivesUpAfterItsWindow) {
  auto clock = std::make_shared<DrivenClock>();
  transfer_runs(*state_).set_clock(clock);
  Backoff backoff = fresh_backoff(*state_);
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(run(wait_for_peer(state_, backoff, false)));
  const std::vector<std::chrono::nanoseconds> expected = {200ms, 400ms, 800ms, 1600ms, 2s, 2s, 2s};
  EXPECT_EQ(clock->waits(), expected);
  // 9 s have passed; the first call at 60 s or later gives up without waiting.
  clock->advance(51s - 1ms);
  EXPECT_FALSE(run(wait_for_peer(state_, backoff, false)));
  EXPECT_TRUE(run(wait_for_peer(state_, backoff, false)));
  EXPECT_EQ(clock->waits().size(), 8u);
  // A patient role waits for 120 s.
  Backoff patient = fresh_backoff(*state_);
  clock->advance(60s);
  EXPECT_FALSE(run(wait_for_peer(state_, patient, true)));
  clock->advance(60s);
  EXPECT_TRUE(run(wait_for_peer(state_, patient, true)));
}

TEST_F(history_run, AFailedBackgroundRunWritesOneLogLine) {
  open_database();
  sign_in();
  insert("t1", TransferRole::dst, TransferState::transferring);
  run(background_run(state_, "t1"));
  // No delivery address is configured: the receiver's first call to the service fails the run.
  EXPECT_EQ(log_count("[history-transfer] background run t1: venlox_delivery_url not configured"), 1u)
      << log_text();
  EXPECT_EQ(log_count("[history-transfer]"), 1u);
  EXPECT_EQ(load_transfer_local(*state_->db()->connection, "t1")->value().state, TransferState::transferring)
      << "the row stays as the run left it";
}

TEST_F(history_run, FailingEndsTheRowWithItsReasonAndPausingClearsTheError) {
  open_database();
  sign_in();
  insert("t1", TransferRole::dst, TransferState::transferring);
  auto paused = run(pause_transfer(state_, "t1", ignoring_sink()));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->state, "paused");
  EXPECT_FALSE(paused->error);
  auto failed = run(fail_transfer(state_, "t1", "chunk 0 rejected: chunk does not open", ignoring_sink()));
  ASSERT_TRUE(failed) << "the service's refusal of the cancel is ignored: " << failed.error().display();
  EXPECT_EQ(failed->state, "failed");
  EXPECT_EQ(failed->error, "chunk 0 rejected: chunk does not open");
  EXPECT_EQ(log_count("[history-transfer] t1 failed: chunk 0 rejected: chunk does not open"), 1u);
  auto row = load_transfer_local(*state_->db()->connection, "t1");
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->kem_sk);
  auto pause_ended = run(pause_transfer(state_, "t1", ignoring_sink()));
  ASSERT_FALSE(pause_ended);
  EXPECT_NE(pause_ended.error().display().find("an ended transfer never reopens"), std::string::npos);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
