// Read positions reaching the account's other devices through the delivery service's sealed
// blob, with two devices of one account registered on the in-process testbed: a pass merges
// forward only and saves only what the blob lacks, a blob that will not open is replaced,
// and the moves of a few seconds go out in one push.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "venlox/core/ds/read_cursor_calls.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"
#include "../../support/welcome_member_fixture.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;
using read_state::ReadCursor;

class ReadCursorSyncTest : public WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    open_peer(second_device_, kMlsUser, "d2", kMlsAccountSeed, 9);
    // Pushes wait until the test lets them go, so only the passes a test runs touch the blob.
    hold_sleeps();
  }
  void TearDown() override {
    release_.store(true);
    state().wait_for_tasks(10s);
    second_device_ = Peer{};
    WelcomeMemberTest::TearDown();
  }
  core::db::Connection& db() { return *state().db()->connection; }

  void add_message(core::db::Connection& target, const std::string& id, const std::string& conversation,
                   const std::string& sent_at) {
    auto r = target.execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
        "VALUES (?1, ?2, 'u2', X'00', 'x', ?3)",
        {std::string_view(id), std::string_view(conversation), std::string_view(sent_at)});
    ASSERT_TRUE(r) << r.error().display();
  }
  core::CoreResult<std::vector<std::string>> refresh(const std::shared_ptr<core::AppState>& device) {
    return run(read_state::sync_read_cursors(device, kMlsUser));
  }
  std::size_t saves() { return bodies_sent_to(core::kSaveReadCursorsPath).size(); }
  std::size_t fetches() { return bodies_sent_to(core::kReadCursorsPath).size(); }
  std::optional<core::EncryptedReadCursors> held_blob() {
    std::optional<core::EncryptedReadCursors> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto found = world.read_cursor_blobs.find(kMlsUser); found != world.read_cursor_blobs.end())
        out = found->second;
    });
    return out;
  }
  std::vector<ReadCursor> cursors(core::db::Connection& target) {
    auto listed = read_state::list_read_cursors(target);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<ReadCursor>{};
  }
  // The outbox clock of this device waits until the test lets it go, recording each wait.
  void hold_sleeps() {
    core::outbox_slots(state()).clock().sleep = [this](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      {
        std::lock_guard guard(asked_lock_);
        asked_.push_back(delay);
      }
      while (!release_.load()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
    };
  }

  Peer second_device_;
  std::atomic<bool> release_{false};
  std::vector<std::chrono::milliseconds> asked() {
    std::lock_guard guard(asked_lock_);
    return asked_;
  }
  long waits_of(std::chrono::milliseconds delay) { return std::ranges::count(asked(), delay); }
  std::mutex asked_lock_;
  std::vector<std::chrono::milliseconds> asked_;
};
using read_cursor_sync_testbed = ReadCursorSyncTest;

TEST_F(read_cursor_sync_testbed, NoBlobAndNoCursorsFetchOnceAndSaveNothing) {
  auto moved = refresh(handle());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->empty());
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(saves(), 0u);
}

TEST_F(read_cursor_sync_testbed, APositionMarkedOnOneDeviceReachesTheOther) {
  add_message(db(), "01A", "c1", "2026-01-01T00:00:01+00:00");
  auto marked = run(read_state::mark_conversation_read(handle(), "c1", kMlsUser));
  ASSERT_TRUE(marked && *marked);
  auto first = refresh(handle());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->empty()) << "nothing came from the blob";
  EXPECT_EQ(saves(), 1u);
  ASSERT_TRUE(held_blob());

  auto second = refresh(second_device_.handle());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, std::vector<std::string>{"c1"});
  EXPECT_EQ(cursors(second_device_.db()), (std::vector<ReadCursor>{{"c1", "2026-01-01T00:00:01+00:00", "01A"}}));
  EXPECT_EQ(saves(), 1u) << "the second device knew nothing the blob lacked";

  // Positions only move forward: the blob's older position does not pull a newer one back,
  // and the newer one is saved in its place.
  ASSERT_TRUE(read_state::advance_read_cursor(second_device_.db(), "c1", "2026-01-01T00:00:02+00:00", "01B"));
  auto again = refresh(handle());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto pushed = refresh(second_device_.handle());
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->empty());
  EXPECT_EQ(saves(), 2u);
  auto pulled = refresh(handle());
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, std::vector<std::string>{"c1"});
  EXPECT_EQ(cursors(db()).front().last_read_message_id, "01B");
}

TEST_F(read_cursor_sync_testbed, ABlobThatWillNotOpenIsReplacedByThisDevicesCursors) {
  on_world([&](testbed::DsWorld& world) {
    world.read_cursor_blobs[kMlsUser] = core::EncryptedReadCursors{.nonce = api::base64_encode(crypto::Bytes(12, 1)),
                                                                   .blob = api::base64_encode(crypto::Bytes(64, 2))};
  });
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "c1", "2026-01-01T00:00:01+00:00", "01A"));
  auto moved = refresh(handle());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->empty());
  EXPECT_NE(log_text().find("[read-cursor] the account's blob would not open; replacing it: Crypto error: open account blob: "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(saves(), 1u);
  auto other = refresh(second_device_.handle());
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(*other, std::vector<std::string>{"c1"});
}

TEST_F(read_cursor_sync_testbed, BadBase64FromTheServiceFailsThePassAndTheServiceRefusesToStoreIt) {
  on_world([&](testbed::DsWorld& world) {
    world.read_cursor_blobs[kMlsUser] = core::EncryptedReadCursors{.nonce = "not base64!", .blob = "AAAA"};
  });
  auto moved = refresh(handle());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display().rfind("read-cursor nonce: invalid base64 from DS: ", 0), 0u)
      << moved.error().display();

  auto refused = run(core::ds_save_read_cursors(handle(), core::SaveReadCursorsRequest{kMlsUser, "AAAA", "%%%"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(" 400 "), std::string::npos) << refused.error().display();
  EXPECT_EQ(held_blob()->nonce, "not base64!") << "nothing replaced";
}

TEST_F(read_cursor_sync_testbed, WithNoDatabaseOpenThePassFailsAndSavesNothing) {
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "c1", "2026-01-01T00:00:01+00:00", "01A"));
  auto connection = std::move(*state().db()->connection);
  state().db()->connection.reset();
  auto moved = refresh(handle());
  state().db()->connection.emplace(std::move(connection));
  // Requests are signed with what the open database holds, so the fetch itself is refused.
  ASSERT_FALSE(moved);
  EXPECT_EQ(saves(), 0u);
  EXPECT_EQ(cursors(db()), (std::vector<ReadCursor>{{"c1", "2026-01-01T00:00:01+00:00", "01A"}}));
}

TEST_F(read_cursor_sync_testbed, MovesWithinThePushDelayGoOutInOnePass) {
  for (const char* conversation : {"c1", "c2", "c3"}) {
    add_message(db(), std::string("01") + conversation, conversation, "2026-01-01T00:00:01+00:00");
    auto marked = run(read_state::mark_conversation_read(handle(), conversation, kMlsUser));
    ASSERT_TRUE(marked && *marked);
  }
  release_.store(true);
  ASSERT_TRUE(state().wait_for_tasks(20s));
  // One cursor push for the three moves; the reads' notification dismissal waits on the same
  // clock, once, for its own 2 s.
  EXPECT_EQ(waits_of(read_state::kReadCursorPushDelay), 1);
  EXPECT_EQ(waits_of(2'000ms), 1);
  EXPECT_EQ(asked().size(), 2u);
  EXPECT_EQ(saves(), 1u) << log_text();
  auto other = refresh(second_device_.handle());
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(*other, (std::vector<std::string>{"c1", "c2", "c3"}));

  // A move after the push began schedules the next one.
  add_message(db(), "01c4", "c4", "2026-01-01T00:00:01+00:00");
  ASSERT_TRUE(run(read_state::mark_conversation_read(handle(), "c4", kMlsUser)));
  ASSERT_TRUE(state().wait_for_tasks(20s));
  EXPECT_EQ(waits_of(read_state::kReadCursorPushDelay), 2);
  EXPECT_EQ(saves(), 2u);
}

TEST_F(read_cursor_sync_testbed, AtTheProgramsEndAWaitingPushGoesAtOnce) {
  add_message(db(), "01c1", "c1", "2026-01-01T00:00:01+00:00");
  auto marked = run(read_state::mark_conversation_read(handle(), "c1", kMlsUser));
  ASSERT_TRUE(marked && *marked);
  // The held sleeps are never let go here: only the program's end ends them.
  state().ending().notify_all();
  ASSERT_TRUE(state().wait_for_tasks(20s)) << "the push and the dismissal do not wait out their delays";
  EXPECT_EQ(saves(), 1u) << log_text();
  auto other = refresh(second_device_.handle());
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(*other, std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace venlox::engine::testing
