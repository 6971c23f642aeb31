// Call signalling against the in-process testbed: the invitation relayed into the callee's
// inbox room while the caller's connection to the call room warms up, the unreachable callee,
// and the cancellation with its single retry after a transient relay failure.
#include <gtest/gtest.h>

#include <set>

#include "venlox/engine/realtime/calls.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/voice/call/call_start.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "../../support/voice_harness.hpp"
#include "../../support/voice_service_fixture.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTokenPath = "/v1/livekit/token";

class CallsTestBase : public voice::testing::VoiceServiceTest {
 protected:
  // The log is read on the server's own thread, where it is also written. It reaches back to the
  // start of the test, so the counts grow with each call made, and the bodies come in order of
  // arrival.
  std::vector<std::string> bodies_sent_to(std::string_view path) {
    std::vector<std::string> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0))
        if (entry["path"] == path) out.push_back(entry["body"].get<std::string>());
    });
    return out;
  }
  // The answer serves a single request, after which the testbed answers by itself again. Several
  // queued for one path are used up in the order they were added.
  void answer_once(std::string_view path, unsigned status, std::string body) {
    control(testbed::ControlKind::override_answer,
            {{"path", std::string(path)}, {"status", status}, {"body", std::move(body)}, {"times", 1}});
  }
  std::size_t log_count(const std::string& text) { return log_lines_with(text).size(); }
};

class calls_unconfigured : public CallsTestBase {};

// Starting a call needs the room server and reports that it is missing, while canceling has nobody
// to tell and succeeds. Both must decide this before any request goes out.
TEST_F(calls_unconfigured, WithoutARoomServerStartFailsAndCancelSucceedsSendingNothing) {
  auto started = run(voice::start_call(state(), "u-bob", kUser, "ann"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "LiveKit is not configured");
  EXPECT_TRUE(run(cancel_call(state(), "u-bob", "01J0000000000000000000000A")));
  EXPECT_TRUE(bodies_sent_to(realtime::kSendDataPath).empty());
  EXPECT_TRUE(bodies_sent_to(kTokenPath).empty());
}

class calls : public CallsTestBase {
 protected:
  // A configured address is what lets start_call go past its first check. The tests look at the
  // token request and the prepared session, so no room server has to listen there.
  void configure(core::AppConfig& config) override { config.livekit_url = "ws://localhost:9"; }
  void SetUp() override {
    CallsTestBase::SetUp();
    // The warm-up's audio host finds no sound server; the probe's refusal is only logged.
    no_sound_server_.set("XDG_RUNTIME_DIR", (root_ / "no-runtime").string());
    voice::voice_audio(state()->process())->environment = no_sound_server_.lookup();
  }
  void TearDown() override {
    // A warm-up runs in the background and uses the testbed and the state, so it has to end before
    // the base class takes them down.
    ASSERT_TRUE(state()->wait_for_tasks(std::chrono::seconds(20)));
    CallsTestBase::TearDown();
  }
  std::optional<voice::PreparedVoiceConnection> prepared() {
    // The state is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object, which is a temporary here. The slot's
    // lock is awaited, which is why reading one field takes a coroutine.
    return run([](std::shared_ptr<core::AppState> s) -> asio::awaitable<std::optional<voice::PreparedVoiceConnection>> {
      auto slot = voice::voice_session_slot(*s);
      auto guard = co_await slot->lock.lock();
      co_return slot->session.prepared;
    }(state()));
  }
  voice::testing::VoiceEnvironment no_sound_server_;
};

// The shape of a ULID: 26 characters of Crockford's base 32, which leaves out I, L, O and U.
bool is_call_id(const std::string& id) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  return id.size() == 26 && id.find_first_not_of(kAlphabet) == std::string::npos;
}

TEST_F(calls, AnInvitationGoesToTheCalleesInboxAndTheCallerWarmsUpTheCallRoom) {
  // The relay needs a prepared answer, because the testbed by itself finds no device of the callee
  // and the start would fail.
  answer_once(realtime::kSendDataPath, 200, R"({"ok":true})");
  auto started = run(voice::start_call(state(), "u-bob", kUser, "ann"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(is_call_id(started->call_id)) << started->call_id;
  EXPECT_EQ(started->room_name, "call-" + started->call_id);
  const auto relayed = bodies_sent_to(realtime::kSendDataPath);
  ASSERT_EQ(relayed.size(), 1u);
  // The body is compared as text, so the order of the keys counts too. Doubled braces are literal
  // ones for fmt, and {0} puts the same call id into both the id and the room name.
  EXPECT_EQ(relayed[0], fmt::format(R"({{"room":"inbox-u-bob","payload":{{"call_id":"{0}","caller_id":"u-ann",)"
                                    R"("caller_username":"ann","room_name":"call-{0}","type":"call_invite"}},)"
                                    R"("user_id":"u-ann"}})",
                                    started->call_id));
  // The warm-up asked for the call room's token, under the caller's names.
  const auto tokens = bodies_sent_to(kTokenPath);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(tokens[0].find("call-" + started->call_id), std::string::npos) << tokens[0];
  const auto warm = prepared();
  ASSERT_TRUE(warm);
  // The warm connection is filed under room, user and display name, and all three have to match
  // the call just started.
  EXPECT_EQ(warm->channel_id, started->room_name);
  EXPECT_EQ(warm->user_id, kUser);
  EXPECT_EQ(warm->display_name, "ann");
}

TEST_F(calls, EveryStartMakesItsOwnCallId) {
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    answer_once(realtime::kSendDataPath, 200, R"({"ok":true})");
    auto started = run(voice::start_call(state(), "u-bob", kUser, "ann"));
    ASSERT_TRUE(started) << started.error().display();
    ids.insert(started->call_id);
  }
  // The set drops repeated ids, so four entries after four starts mean that no two were equal.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(bodies_sent_to(realtime::kSendDataPath).size(), 4u);
}

TEST_F(calls, StartFailuresAreAnsweredAfterTheWarmUpEnded) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // A relay that answers 200 but reports nothing delivered counts as unreachable, just like one
  // that finds no device. Other errors come back with their status and body, and even the 503 is
  // not tried again here, unlike in cancel_call.
  const Case cases[] = {
      // The testbed's relay finds none of the callee's devices in the inbox room.
      {0, "", "call_unreachable: no device of the callee is online"},
      {200, R"({"ok":true,"delivered":false})", "call_unreachable: no device of the callee is online"},
      {403, "revoked", "ds_livekit_send_data 403 Forbidden: revoked"},
      {503, "busy", "ds_livekit_send_data 503 Service Unavailable: busy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own caller name, "ann-1" to "ann-4", so a connection left over from the
    // case before cannot pass for the one this start prepared.
    const std::string caller_name = "ann-" + std::to_string(++n);
    if (c.status != 0) answer_once(realtime::kSendDataPath, c.status, c.body);
    // The token answer is slow, so a start that did not wait for its warm-up answers first.
    control(testbed::ControlKind::delay, {{"path", std::string(kTokenPath)}, {"ms", 300}, {"times", 1}});
    auto started = run(voice::start_call(state(), "u-bob", kUser, caller_name));
    ASSERT_FALSE(started) << c.body;
    EXPECT_EQ(started.error().display(), c.error) << c.body;
    const auto warm = prepared();
    ASSERT_TRUE(warm) << c.body;
    EXPECT_EQ(warm->display_name, caller_name) << c.body;
    EXPECT_TRUE(warm->channel_id.starts_with("call-")) << warm->channel_id;
  }
  // A failed start is not relayed again.
  EXPECT_EQ(bodies_sent_to(realtime::kSendDataPath).size(), std::size(cases));
}

TEST_F(calls, CancelRetriesOnceAfterATransientFailureOnly) {
  struct Answer {
    unsigned status;
    std::string body;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // none left: the testbed's own answer
    std::string error;            // empty: answered null
    std::size_t posts;
    bool retry_logged;
  };
  // A transient status (502, 503 or 504 here) earns one more attempt, and the second answer is
  // final whatever it says: 503 then 504 reports the 504. A refusal such as 403 is returned at
  // once. Reaching nobody is a success here, while for an invitation it is an error.
  const Case cases[] = {
      {"reached nobody", {}, "", 1, false},
      {"delivered", {{200, R"({"ok":true,"delivered":true})"}}, "", 1, false},
      {"transient, then fine", {{503, "busy"}}, "", 2, true},
      {"refused", {{403, "no"}}, "ds_livekit_send_data 403 Forbidden: no", 1, false},
      {"transient twice", {{503, "busy"}, {504, "slow"}}, "ds_livekit_send_data 504 Gateway Timeout: slow", 2, true},
      {"transient, then refused", {{502, "gw"}, {400, "bad"}}, "ds_livekit_send_data 400 Bad Request: bad", 2, true},
  };
  // Requests and log lines add up over the whole test, so these totals hold what earlier cases
  // left and each case is judged by its increase.
  std::size_t posted = 0;
  std::size_t logged = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string call_id = fmt::format("01J00000000000000000000{:03}", ++n);
    for (const auto& a : c.answers) answer_once(realtime::kSendDataPath, a.status, a.body);
    auto canceled = run(cancel_call(state(), "u-bob", call_id));
    EXPECT_EQ(canceled ? std::string() : canceled.error().display(), c.error) << c.name;
    const auto bodies = bodies_sent_to(realtime::kSendDataPath);
    ASSERT_EQ(bodies.size(), posted + c.posts) << c.name;
    const std::string expected = fmt::format(
        R"({{"room":"inbox-u-bob","payload":{{"call_id":"{}","type":"call_canceled"}},"user_id":"u-ann"}})", call_id);
    // Only this case's requests are looked at. The third case starts at index 2 and checks 2 and
    // 3, which shows that the retry repeats the first body unchanged.
    for (std::size_t i = posted; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], expected) << c.name;
    posted = bodies.size();
    const std::size_t lines = log_count("[call] cancel_call: transient DS failure, retrying once: ");
    EXPECT_EQ(lines, logged + (c.retry_logged ? 1 : 0)) << c.name;
    logged = lines;
  }
  const auto retries = log_lines_with("[call] cancel_call: transient DS failure, retrying once: ");
  ASSERT_FALSE(retries.empty());
  // The first retry logged comes from "transient, then fine". The line must carry the error of the
  // failed first attempt, as the caller sees only success there.
  EXPECT_EQ(retries[0], "[call] cancel_call: transient DS failure, retrying once: "
                        "ds_livekit_send_data 503 Service Unavailable: busy");
}

}  // namespace
}  // namespace venlox::engine::realtime
