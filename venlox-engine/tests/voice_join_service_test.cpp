// The voice join against the in-process testbed, for what a runner of one command at a time
// cannot show: a leave while the token request waits, a token answer that names no room server
// where the deployment names none either, and the 20 s deadline of the token step on a driven
// clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../../venlox-core/tests/net/testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/session.hpp"
#include "venlox/engine/voice/voice_join.hpp"
#include "venlox/engine/voice/voice_leave.hpp"
#include "venlox/engine/voice/voice_session.hpp"
#include "voice_driven_clock.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs joins on the runtime's threads while the test thread stays free to act in the middle of
// one. The usual sequence is to queue a server control, call start_join, wait until the server has
// the request, then leave or move the clock, and last take the result from the future.
class VoiceJoinWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("venlox-voice-join-" + std::to_string(::getpid()));
    // Clears what an earlier test of this process left under the same path.
    fs::remove_all(root_);
    fs::create_directories(root_);
    process_ = std::make_shared<core::ProcessContext>(runtime_);
    core::net::install_server_trust(process_->net(), core::net::build_server_verifier(testbed_.pin()));
    core::AppConfig config;
    config.api_url = testbed_.https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    session_ = Session::open(config, process_, root_);
    core::AppState& state = session_->state();
    // The database opens against this held lock, so the lock is made first and outlasts the
    // session reset in TearDown.
    lock_ = std::make_unique<core::StateLock>(state.paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(root_, kUser, std::vector<std::uint8_t>(32, 7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state.db()->connection.emplace(std::move(*conn));
    run(state.ds().device_id.set("d-laptop"));
    run(state.ds().signed_in_user.set(core::SignedInSession{kUser}));
    // The key lives in the account's database, so the connection must be in place. Its public half
    // is then seeded on the server under the same user and device, which ties the two sides
    // together.
    auto pair = core::load_device_signer(*state.db()->connection, state.ds().signers, kUser, "d-laptop",
                                         grovekit::SignatureScheme::MLDSA44);
    ASSERT_TRUE(pair) << pair.error().display();
    const crypto::Bytes key(pair->public_key().begin(), pair->public_key().end());
    const nlohmann::json seed = {
        {"devices", {{{"user_id", kUser}, {"device_id", "d-laptop"}, {"public_key", api::base64_encode(key)}, {"name", "l"}}}}};
    testbed_.on_server_thread([&](testbed::Server& s) { EXPECT_FALSE(testbed::seed_ds_world(s.state().ds, seed)); });
  }
  void TearDown() override {
    // Drops the session before the process context it was opened on, and both before their files
    // are removed. The error code overload keeps a failed removal from throwing.
    session_.reset();
    process_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Waits on the calling thread, so a coroutine of this runtime must not call it: it would hold
    // up a thread its own task may need.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  void control(testbed::ControlKind kind, const nlohmann::json& body) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      auto parsed = testbed::parse_control(kind, body);
      // Fails the test but returns from the lambda only, so code after control still runs.
      ASSERT_TRUE(parsed) << parsed.error();
      s.state().controls.add(std::move(*parsed));
    });
  }
  std::shared_ptr<core::AppState> state() { return session_->state_handle(); }
  // A join of the user's own inbox room, the one room every signed-in user may enter.
  std::future<core::CoreResult<void>> start_join() {
    // Gives "inbox-u-ann" for the fixture's user. The join is spawned without waiting, and its
    // outcome arrives through the returned future.
    VoiceJoinArgs args{.channel_id = "inbox-" + std::string(kUser), .user_id = kUser, .display_name = "Ann"};
    return asio::co_spawn(runtime_.executor(), join_voice_channel(state(), std::move(args)), asio::use_future);
  }
  // Waits until the testbed holds the join's token request (it took the delay for it).
  void wait_for_token_request() {
    // Allows at least 10 s, in steps of 5 ms. The delay must be queued before the join starts,
    // since its being taken is the signal. On a timeout the calling test still continues.
    for (int i = 0; i < 2000; ++i) {
      bool waiting = true;
      testbed_.on_server_thread([&](testbed::Server& s) { waiting = s.state().controls.pending(testbed::ControlKind::delay); });
      if (!waiting) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the join never asked for a token";
  }

  static constexpr const char* kUser = "u-ann";
  core::Runtime runtime_{2, 2};
  core::net::testing::TestbedServer testbed_;
  std::shared_ptr<core::ProcessContext> process_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<core::StateLock> lock_;
  fs::path root_;
};

TEST_F(VoiceJoinWithService, ALeaveWhileTheTokenIsMintedCancelsTheJoin) {
  // The 8 s are real time and hold the answer back long enough for the leave to arrive first; the
  // control is used up by one request.
  control(testbed::ControlKind::delay, {{"path", "/v1/livekit/token"}, {"ms", 8000}, {"times", 1}});
  auto join = start_join();
  wait_for_token_request();
  run(leave_voice_channel(state()));
  // The cancelled join still completes its future, with an error.
  const auto joined = join.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:cancelled");
  auto slot = voice_session_slot(session_->state());
  // The slot must be free again after a cancel: no join in progress and no room left behind.
  EXPECT_FALSE(slot->session.joining->load());
  EXPECT_EQ(slot->session.room, nullptr);
}

TEST_F(VoiceJoinWithService, ATokenAnswerNamingNoRoomServerIsNotConfigured) {
  // The status is 200, so the failure has to come from what the answer holds and not from a
  // refused request. SetUp configures no room server that could stand in.
  control(testbed::ControlKind::override_answer,
          {{"path", "/v1/livekit/token"}, {"status", 200}, {"body", {{"token", "a.b.c"}, {"url", ""}}}, {"times", 1}});
  const auto joined = start_join().get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:not_configured");
  EXPECT_FALSE(run(last_join_timings(state()))) << "a failed join leaves no timings";
}

TEST_F(VoiceJoinWithService, TheDeadlinePassingDuringTheTokenStepNamesIt) {
  // The clock's functions point back at this object, so the join has to finish before the test
  // body ends.
  testing::DrivenVoiceClock driven;
  auto slot = voice_session_slot(session_->state());
  // Set before the join starts, so its deadline counts from 0 on the driven clock.
  slot->clock = driven.voice_clock();
  control(testbed::ControlKind::delay, {{"path", "/v1/livekit/token"}, {"ms", 8000}, {"times", 1}});
  auto join = start_join();
  wait_for_token_request();
  // One millisecond short of 20 s. Sleepers look at the driven time about every real millisecond,
  // so the 100 ms wait below would expose a deadline that fires early.
  driven.ms.store(19999);
  EXPECT_EQ(join.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "not before 20 s";
  // A sleeper runs on while now is before its end, so reaching exactly 20000 wakes it. The server
  // is still holding the token answer for its 8 real seconds, which is why the error names the
  // token step.
  driven.ms.store(20000);
  const auto joined = join.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:deadline: token");
}

}  // namespace
}  // namespace venlox::engine::voice
