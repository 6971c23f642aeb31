// The engine's room connector over the LiveKit client and the testbed's room server: what the
// room task gets (rooms, events, failures) from a real connection.
#include <gtest/gtest.h>

#include "run_async.hpp"
#include "sfu_process.hpp"
#include "venlox/engine/realtime/livekit_connector.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
using livekit::testing::run_async;
using livekit::testing::SfuProcess;

// The room server is started once for the suite and shared by its tests, which use different
// rooms, "g-conn" and "g-f", to stay apart.
class realtime_livekit_connector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sfu_ = new SfuProcess(); }
  static void TearDownTestSuite() {
    delete sfu_;
    sfu_ = nullptr;
  }
  // The connector gets the test server's own TLS setup. It reads the static pointer, so it may be
  // called only between suite setup and teardown.
  static RoomConnector connector() { return livekit_room_connector_with(sfu_->signal_options().tls_setup); }
  static SfuProcess* sfu_;
};

SfuProcess* realtime_livekit_connector::sfu_ = nullptr;

// The next event of `events` that `wanted` accepts; none when the stream ended first.
template <class Pred>
asio::awaitable<std::optional<RoomEvent>> next_matching(RoomEventStream& events, Pred wanted) {
  // Events that do not match are consumed and lost to later calls on the same stream, so waits
  // have to be written in the order in which the events can arrive.
  for (;;) {
    auto waiting = events.next();
    auto event = co_await std::move(waiting);
    if (!event || wanted(*event)) co_return event;
  }
}

TEST_F(realtime_livekit_connector, RoomsCarryDataAndAttributesBetweenParticipants) {
  // Carries the results out of the coroutine. The ASSERT macros contain a plain return, which a
  // coroutine does not allow, so the checks are made after it has ended.
  struct Seen {
    std::string failure;
    std::vector<std::string> alice_sees;
    std::optional<RoomEvent> data;
    std::optional<RoomEvent> attributes;
  };
  auto seen = run_async<Seen>([](asio::any_io_executor) -> asio::awaitable<Seen> {
    Seen out;
    auto connect = connector();
    // The token's address may come with blanks around it.
    const std::string url = "  " + sfu_->url() + " \n";
    auto connecting_alice = connect(url, sfu_->token("g-conn", "d-alice"));
    auto alice = co_await std::move(connecting_alice);
    auto connecting_bob = connect(url, sfu_->token("g-conn", "d-bob"));
    auto bob = co_await std::move(connecting_bob);
    // Both results are checked before either is used; alice's error is preferred when both failed.
    if (!alice || !bob) {
      out.failure = !alice ? alice.error().text : bob.error().text;
      co_return out;
    }
    auto is_bob = [](const RoomEvent& e) {
      return e.kind == RoomEvent::Kind::participant_joined && e.participant == std::optional<std::string>("d-bob");
    };
    // Alice connected first, so bob reaches her as an event. Reading her participant list before
    // that event could find it still empty.
    auto joining = next_matching(*alice->events, is_bob);
    co_await std::move(joining);
    for (const auto& p : alice->room->remote_participants()) out.alice_sees.push_back(p.identity + "|" + p.name);
    // Sent reliably, without a topic and with no destinations listed, so it is not addressed to
    // bob by name.
    OutgoingPacket packet{"{\"type\":\"typing\"}", true, std::nullopt, {}};
    auto publishing = alice->room->publish_data(packet);
    auto published = co_await std::move(publishing);
    if (!published) out.failure = published.error();
    auto is_data = [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::data; };
    auto receiving = next_matching(*bob->events, is_data);
    out.data = co_await std::move(receiving);
    std::map<std::string, std::string> inactive{{"active", "0"}};
    auto setting = bob->room->set_local_attributes(inactive);
    auto set = co_await std::move(setting);
    if (!set) out.failure = set.error();
    auto is_change = [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::attributes_changed; };
    auto changing = next_matching(*alice->events, is_change);
    out.attributes = co_await std::move(changing);
    co_return out;
  });
  EXPECT_EQ(seen.failure, "");
  EXPECT_EQ(seen.alice_sees, (std::vector<std::string>{"d-bob|name of d-bob"}));
  ASSERT_TRUE(seen.data.has_value());
  EXPECT_EQ(seen.data->participant, std::optional<std::string>("d-alice"));
  EXPECT_EQ(seen.data->payload, "{\"type\":\"typing\"}");
  ASSERT_TRUE(seen.attributes.has_value());
  EXPECT_EQ(seen.attributes->participant, std::optional<std::string>("d-bob"));
  // Alice observes the change that bob made to his own attributes, so from her side it is not
  // local.
  EXPECT_FALSE(seen.attributes->local);
}

TEST_F(realtime_livekit_connector, FailuresSayWhetherTheServerIsAtFault) {
  // Token times are whole seconds since the epoch. Starting 10 seconds back and ending 600 ahead
  // keeps the token within its validity period, so the refusal comes from the grants, which name a
  // room but do not include joining it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const nlohmann::ordered_json no_join = {{"sub", "d-x"}, {"nbf", now - 10}, {"exp", now + 600},
                                          {"video", {{"room", "g-f"}, {"canSubscribe", true}}}};
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    bool server_fault;
  };
  // The flag tells a server that answered and turned the token down (false) from one that could
  // not be used at its address (true). Both refused tokens go to the running server, and both
  // unusable addresses get a good token, so each case has one cause.
  const Case cases[] = {
      {"403 before the upgrade", sfu_->url(), sfu_->signed_claims(no_join), false},
      {"401 before the upgrade", sfu_->url(), "not-a-token", false},
      {"not a room server address", "https://127.0.0.1:1", sfu_->token("g-f", "d-x"), true},
      {"nobody listening", "wss://127.0.0.1:1", sfu_->token("g-f", "d-x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = run_async<std::optional<ConnectFailure>>(
        [&](asio::any_io_executor) -> asio::awaitable<std::optional<ConnectFailure>> {
          auto connect = connector();
          auto connecting = connect(c.url, c.token);
          auto connected = co_await std::move(connecting);
          // An unexpected success becomes an empty result, which the ASSERT after the coroutine
          // reports.
          if (connected) co_return std::nullopt;
          co_return connected.error();
        });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->server_fault, c.server_fault) << failure->text;
    EXPECT_FALSE(failure->text.empty());
  }
}

}  // namespace
}  // namespace venlox::engine::realtime
