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

#include "../../../../venlox-core/tests/net/testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/session.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "voice_driven_clock.hpp"
#include "../../support/voice_service_fixture.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class VoiceJoinWithService : public testing::VoiceServiceTest {
 protected:
  // A join of the user's own inbox room, the one room every signed-in user may enter.
  std::future<core::CoreResult<void>> start_join() {
    VoiceJoinArgs args{.channel_id = "inbox-" + std::string(kUser), .user_id = kUser, .display_name = "Ann"};
    return asio::co_spawn(runtime_.executor(), join_voice_channel(state(), std::move(args)), asio::use_future);
  }
};

TEST_F(VoiceJoinWithService, ALeaveWhileTheTokenIsMintedCancelsTheJoin) {
  control(testbed::ControlKind::delay, {{"path", "/v1/livekit/token"}, {"ms", 8000}, {"times", 1}});
  auto join = start_join();
  wait_for_token_request();
  run(leave_voice_channel(state()));
  const auto joined = join.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:cancelled");
  auto slot = voice_session_slot(session_->state());
  EXPECT_FALSE(slot->session.joining->load());
  EXPECT_EQ(slot->session.room, nullptr);
}

TEST_F(VoiceJoinWithService, ATokenAnswerNamingNoRoomServerIsNotConfigured) {
  control(testbed::ControlKind::override_answer,
          {{"path", "/v1/livekit/token"}, {"status", 200}, {"body", {{"token", "a.b.c"}, {"url", ""}}}, {"times", 1}});
  const auto joined = start_join().get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:not_configured");
  EXPECT_FALSE(run(last_join_timings(state()))) << "a failed join leaves no timings";
}

TEST_F(VoiceJoinWithService, TheDeadlinePassingDuringTheTokenStepNamesIt) {
  testing::DrivenVoiceClock driven;
  auto slot = voice_session_slot(session_->state());
  slot->clock = driven.voice_clock();
  control(testbed::ControlKind::delay, {{"path", "/v1/livekit/token"}, {"ms", 8000}, {"times", 1}});
  auto join = start_join();
  wait_for_token_request();
  driven.ms.store(19999);
  EXPECT_EQ(join.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "not before 20 s";
  driven.ms.store(20000);
  const auto joined = join.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:deadline: token");
}

}  // namespace
}  // namespace venlox::engine::voice
