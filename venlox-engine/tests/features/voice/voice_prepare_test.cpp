// Preparing a voice join: the freshness rule, the probe's address, the preparation against the
// in-process testbed (how many tokens it asks for), and the probe against a stand-in room
// server that answers each probe with a status chosen by the test, or never.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_prepare.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "voice_driven_clock.hpp"
#include "../../support/voice_harness.hpp"
#include "../../support/voice_service_fixture.hpp"

namespace venlox::engine::voice::prepare_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Answers every HTTP request on a loopback port with `status` (0: reads it and never answers),
// and keeps each request line.
class StandInRoomServer {
 public:
  explicit StandInRoomServer(int status) : status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the system picks a free one; getsockname then reads
    // back which. If any of these calls fails, port_ stays 0 and no thread is started.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~StandInRoomServer() {
    // The stop is requested before the listener is shut down, so a thread woken from accept, or
    // just finishing a connection, leaves its loop.
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Assigning an empty jthread joins the old one. From here on no other thread touches held_,
    // which is why it is read without a lock.
    thread_ = {};
    for (int fd : held_) ::close(fd);
  }
  // A name, not an address: the log hides addresses but keeps host names.
  std::string url() const { return "ws://localhost:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the serving thread may be adding a line at the
  // same moment.
  std::vector<std::string> request_lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  // Handles one connection at a time on its own thread. It ends when accept fails, which is how
  // the destructor's shutdown reaches it.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buffer[1024];
      // A request head may arrive in several pieces, so reading goes on until the blank line. If
      // the peer closes or an error occurs first, what has arrived is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // The line is stored before the answer goes out, so a test that has received its answer is
        // sure to find the request here.
        std::lock_guard guard(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (status_ == 0) {
        // The socket stays open until the destructor. Closing it now would tell the client that
        // the connection ended, whereas a server that never answers must look silent.
        held_.push_back(fd);
        continue;
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  int status_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> held_;
  // Declared last, so everything the thread uses exists before it and outlives it.
  std::jthread thread_;
};

// The fixed channel, user and name are the ones the table below varies one at a time; the mint
// time is the caller's.
PreparedVoiceConnection prepared_at(Clock::time_point minted) {
  return PreparedVoiceConnection{.channel_id = "c1", .token = "t", .url = "wss://r", .user_id = "u1",
                                 .display_name = "Ann", .minted_at = minted, .abort_probe = {}};
}

TEST(voice_prepare_rules, AConnectionIsFreshFor299WholeSecondsForTheSameChannelUserAndName) {
  // The start value is arbitrary. The current time is an argument to both rules, so ages of
  // minutes are tested without waiting.
  const Clock::time_point minted{std::chrono::seconds(1000)};
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    const char* channel;
    const char* user;
    const char* display;
    bool fresh;
  } const cases[] = {
      {"just minted", std::chrono::milliseconds(0), "c1", "u1", "Ann", true},
      {"299 s", std::chrono::seconds(299), "c1", "u1", "Ann", true},
      {"299.999 s", std::chrono::milliseconds(299999), "c1", "u1", "Ann", true},
      {"300 s", std::chrono::seconds(300), "c1", "u1", "Ann", false},
      {"another display name", std::chrono::seconds(1), "c1", "u1", "Anne", false},
      {"another user", std::chrono::seconds(1), "c1", "u2", "Ann", false},
      {"another channel", std::chrono::seconds(1), "c2", "u1", "Ann", false},
  };
  for (const auto& c : cases) {
    // The age is cut to whole seconds: 299,999 ms counts as 299 and is fresh, 300 s is not. The
    // preparation and the join are held to the same answer, since a difference would make one
    // discard what the other keeps.
    EXPECT_EQ(prepared_fresh(prepared_at(minted), c.channel, c.user, c.display, minted + c.age), c.fresh) << c.name;
    const VoiceJoinArgs join{.channel_id = c.channel, .user_id = c.user, .display_name = c.display};
    EXPECT_EQ(prepared_usable(prepared_at(minted), join, minted + c.age), c.fresh) << "join: " << c.name;
  }
}

TEST(voice_prepare_rules, TheProbeGoesToTheRoomServersHttpSide) {
  struct Case {
    const char* url;
    const char* base;
  } const cases[] = {
      {"wss://rooms.example:7880/x", "https://rooms.example:7880/x"},
      {"ws://127.0.0.1:7880", "http://127.0.0.1:7880"},
      {"https://rooms.example", "https://rooms.example"},
      {"rooms.example/wss://", "rooms.example/wss://"},
      {"WSS://rooms.example", "WSS://rooms.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(warmup_probe_base(c.url), c.base) << c.url;
    EXPECT_EQ(warmup_probe_address(c.url, "a.b-c"), std::string(c.base) + "/rtc/validate?access_token=a.b-c") << c.url;
  }
}

// The session's prepared connection, read and set under its lock.
class PreparedSessionTest : public testing::VoiceServiceTest {
 protected:
  std::optional<PreparedVoiceConnection> prepared() {
    // The state is passed as a parameter and not captured, because a coroutine keeps its
    // parameters in its own frame, while captures would live in the temporary lambda. The value
    // returned is a copy, so it can be examined after the lock is released.
    return run([](std::shared_ptr<core::AppState> s) -> asio::awaitable<std::optional<PreparedVoiceConnection>> {
      auto slot = voice_session_slot(*s);
      auto guard = co_await slot->lock.lock();
      co_return slot->session.prepared;
    }(state()));
  }
  void set_prepared(std::optional<PreparedVoiceConnection> prepared) {
    run([](std::shared_ptr<core::AppState> s, std::optional<PreparedVoiceConnection> p) -> asio::awaitable<void> {
      auto slot = voice_session_slot(*s);
      auto guard = co_await slot->lock.lock();
      slot->session.prepared = std::move(p);
    }(state(), std::move(prepared)));
  }
};

class voice_prepare : public PreparedSessionTest {
 protected:
  void configure(core::AppConfig& config) override { config.livekit_url = room_.url(); }
  void SetUp() override {
    PreparedSessionTest::SetUp();
    // The audio host warmed in the background finds no sound server of the machine.
    no_sound_server_.set("XDG_RUNTIME_DIR", (root_ / "no-runtime").string());
    // Needs the process state that the base SetUp creates, and has to be in place before a test
    // prepares a connection.
    voice_audio(state()->process())->environment = no_sound_server_.lookup();
  }
  // From now on every token answer names the stand-in room server.
  void answer_tokens() {
    // With times at 0 the override keeps answering, which the test with three mints depends on;
    // the failing case uses 1 for a single answer.
    control(testbed::ControlKind::override_answer, {{"path", "/v1/livekit/token"},
                                                    {"status", 200},
                                                    {"body", {{"token", "tok.en.one"}, {"url", room_.url()}}},
                                                    {"times", 0}});
  }
  // A running total since the server started, not the number since the last call. The log is read
  // on the server's own thread, where it is written.
  std::size_t token_requests() {
    std::size_t n = 0;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (const auto& entry : s.state().request_log.entries_since(0)) n += entry.value("path", "") == "/v1/livekit/token";
    });
    return n;
  }
  void prepare(const std::string& channel, const std::string& name) {
    run(prepare_voice_connection(state(), channel, kUser, name));
  }
  StandInRoomServer room_{204};
  testing::VoiceEnvironment no_sound_server_;
};

TEST_F(voice_prepare, ARepeatWithinTheLifetimeMintsNothingAndAnythingElseMintsAgain) {
  testing::DrivenVoiceClock driven;
  // The session takes its time from the driven clock, so the five minutes pass by setting a
  // number.
  voice_session_slot(*state())->clock = driven.voice_clock();
  answer_tokens();
  struct Step {
    const char* name;
    std::int64_t at_ms;
    const char* display;
    // The counts are cumulative. The mint at 300 s starts a new lifetime, so at 301 s the
    // connection is one second old and the changed name alone causes the third request.
    std::size_t requests;
  } const steps[] = {
      {"first", 0, "Ann", 1},
      {"again at once", 1000, "Ann", 1},
      {"299 s after the mint", 299000, "Ann", 1},
      {"300 s after the mint", 300000, "Ann", 2},
      {"another display name", 301000, "Ann B", 3},
  };
  for (const auto& step : steps) {
    driven.ms.store(step.at_ms);
    prepare("c-voice", step.display);
    EXPECT_EQ(token_requests(), step.requests) << step.name;
    const auto kept = prepared();
    ASSERT_TRUE(kept) << step.name;
    // After a new mint the kept entry must carry the new name, or the next comparison would be
    // made against the old one.
    EXPECT_EQ(kept->display_name, step.display) << step.name;
    EXPECT_EQ(kept->token, "tok.en.one");
    EXPECT_EQ(kept->url, room_.url());
  }
}

TEST_F(voice_prepare, AFailingMintLeavesNothingAndSaysSoOnce) {
  // The override applies to one request, so the error is limited to the first preparation.
  control(testbed::ControlKind::override_answer,
          {{"path", "/v1/livekit/token"}, {"status", 500}, {"body", {{"error", "down"}}}, {"times", 1}});
  prepare("c-voice", "Ann");
  EXPECT_FALSE(prepared());
  EXPECT_EQ(log_lines_with("[voice] warmup token error (non-fatal): ").size(), 1u);
  // The entry went with the failure: the next preparation mints.
  answer_tokens();
  prepare("c-voice", "Ann");
  EXPECT_TRUE(prepared());
}

TEST_F(voice_prepare, APreparationInFlightKeepsASecondOneOut) {
  answer_tokens();
  // The returned entry is the registration itself: as long as it is held, a second one for the
  // channel is refused, and a preparation returns without asking for a token.
  auto entry = register_token_prefetch(state(), "c-voice");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(register_token_prefetch(state(), "c-voice"));
  prepare("c-voice", "Ann");
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_FALSE(prepared());
  EXPECT_TRUE(register_token_prefetch(state(), "c-other")) << "another channel has its own entry";
  // Releasing the entry frees the channel, and the next preparation makes the first request.
  entry.reset();
  prepare("c-voice", "Ann");
  EXPECT_EQ(token_requests(), 1u);
}

// Uses the base fixture as it is, without setting livekit_url.
class voice_prepare_unconfigured : public testing::VoiceServiceTest {};

TEST_F(voice_prepare_unconfigured, WithoutARoomServerNothingIsAskedOrWarmed) {
  run(prepare_voice_connection(state(), "c-voice", kUser, "Ann"));
  std::size_t requests = 0;
  testbed_.on_server_thread([&](testbed::Server& s) {
    for (const auto& entry : s.state().request_log.entries_since(0)) requests += entry.value("path", "") == "/v1/livekit/token";
  });
  EXPECT_EQ(requests, 0u);
  // The preparation also warms the audio host when a room server is configured. The cache is read
  // under its lock and must still be empty.
  auto cache = lock_audio_host_cache(*voice_audio(state()->process()));
  EXPECT_FALSE(cache.cached);
}

// The probe against a stand-in room server answering `status`, for a session whose prepared
// connection is set up by each case.
class voice_prepare_probe : public PreparedSessionTest {
 protected:
  std::vector<std::string> probe_lines() { return log_lines_with("[voice] warmup probe"); }
  // The mint time is the real current time, so the entry is fresh, and its disappearance can be
  // put down to the probe alone.
  static PreparedVoiceConnection entry(const char* channel, const char* token, const std::string& url) {
    return PreparedVoiceConnection{.channel_id = channel, .token = token, .url = url, .user_id = kUser,
                                   .display_name = "Ann", .minted_at = Clock::now(), .abort_probe = {}};
  }
};

TEST_F(voice_prepare_probe, ARefusalClearsOnlyTheSameChannelAndToken) {
  StandInRoomServer room(401);
  // Rebuilds the address the log should show: the port is cut from the ws address and put behind
  // http.
  const std::string base = "http://localhost:" + room.url().substr(std::string("ws://localhost:").size());
  struct Case {
    const char* name;
    const char* channel;
    const char* token;
    bool cleared;
  } const cases[] = {
      {"the probed entry", "c1", "secret-token", true},
      {"a newer token for the channel", "c1", "newer-token", false},
      {"another channel with the same token", "c2", "secret-token", false},
  };
  for (const auto& c : cases) {
    // The entry is set again in each round because a refusal may have cleared it. The probe is
    // always for c1 with secret-token; what changes is what the session holds by the time the
    // answer arrives.
    set_prepared(entry(c.channel, c.token, room.url()));
    run(voice_warmup_probe(state(), "c1", "secret-token", room.url()));
    EXPECT_EQ(!prepared().has_value(), c.cleared) << c.name;
  }
  const auto lines = probe_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    // The log says the same in all three cases, including the two where the session's entry did
    // not match and was kept.
    EXPECT_EQ(line, "[voice] warmup probe to " + base + " rejected the token (401); discarding the warm entry");
  }
  ASSERT_EQ(room.request_lines().size(), 3u);
  EXPECT_EQ(room.request_lines()[0], "GET /rtc/validate?access_token=secret-token HTTP/1.1");
}

TEST_F(voice_prepare_probe, ASuccessOfAny2xxValidatesAndKeepsTheEntry) {
  struct Case {
    int status;
    // A redirect counts as a refusal and is not followed, and so does a server error: every answer
    // outside 2xx discards the entry.
    const char* outcome;
  } const cases[] = {{204, "validated the token in "}, {200, "validated the token in "}, {299, "validated the token in "},
                     {302, "rejected the token (302)"}, {500, "rejected the token (500)"}};
  for (const auto& c : cases) {
    StandInRoomServer room(c.status);
    set_prepared(entry("c1", "secret-token", room.url()));
    run(voice_warmup_probe(state(), "c1", "secret-token", room.url()));
    const auto lines = probe_lines();
    ASSERT_FALSE(lines.empty());
    // The log grows across the cases, so the last line belongs to the current one. The first line,
    // checked at the end, is from the 204 and closes with the elapsed time.
    EXPECT_NE(lines.back().find(c.outcome), std::string::npos) << c.status << ": " << lines.back();
    EXPECT_EQ(prepared().has_value(), c.status < 300) << c.status;
    EXPECT_EQ(lines.back().find("secret-token"), std::string::npos) << lines.back();
  }
  EXPECT_TRUE(probe_lines().front().ends_with("ms")) << probe_lines().front();
}

TEST_F(voice_prepare_probe, AServerThatNeverAnswersTimesOutAfterFiveSecondsAndKeepsTheEntry) {
  StandInRoomServer room(0);
  set_prepared(entry("c1", "secret-token", room.url()));
  const auto started = Clock::now();
  run(voice_warmup_probe(state(), "c1", "secret-token", room.url()));
  // The bound is a little under five seconds to leave room for timer granularity.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(4900));
  // Silence says nothing about the token, so unlike a refusal it leaves the entry for the join to
  // use.
  EXPECT_TRUE(prepared());
  const auto lines = probe_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find(" failed (non-fatal): ") != std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret-token"), std::string::npos) << lines[0];
}

TEST_F(voice_prepare_probe, ADiscardedProbeEndsQuietlyAndClearsNothing) {
  StandInRoomServer room(401);
  set_prepared(entry("c1", "secret-token", room.url()));
  // The flag is set before the probe starts. The request still goes out, as the server's count
  // shows, but its 401 is neither logged nor allowed to clear the entry.
  auto discarded = std::make_shared<std::atomic<bool>>(true);
  run(voice_warmup_probe(state(), "c1", "secret-token", room.url(), discarded));
  EXPECT_EQ(room.request_lines().size(), 1u);
  EXPECT_TRUE(prepared());
  EXPECT_TRUE(probe_lines().empty());
}

TEST_F(voice_prepare_probe, AServerThatIsNotThereFailsWithoutTheToken) {
  std::string url;
  {
    // The server lives just long enough to be given a port. Once the scope ends nothing listens
    // there, and the connection fails.
    StandInRoomServer gone(204);
    url = gone.url();
  }
  set_prepared(entry("c1", "secret-token", url));
  run(voice_warmup_probe(state(), "c1", "secret-token", url));
  EXPECT_TRUE(prepared());
  const auto lines = probe_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[voice] warmup probe to http://localhost:")) << lines[0];
  EXPECT_NE(lines[0].find(" failed (non-fatal): "), std::string::npos) << lines[0];
  // The address asked for carries the token in its query, so an error text that quoted it in full
  // would put the token in the log.
  EXPECT_EQ(lines[0].find("secret-token"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace venlox::engine::voice::prepare_test
