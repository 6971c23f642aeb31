// The overlay mode: the texts it reads, the shim's host entries, the fixed relay list, and
// the switch itself on a session (start, the same mode again, prefer and strict swapped,
// off), with the route's mode, address and keep-alive as the HTTP callers read them, and the
// shim gone with the route's last release, its connections and directory refresh with it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "condition_wait.hpp"
#include "overlay_documents.hpp"
#include "scratch_dir.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/server/client_policy.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"
#include "venlox/engine/overlay/overlay_start.hpp"

namespace venlox::engine::overlay {
namespace {

std::string entry_text(const relay::AllowEntry& entry) {
  using H = relay::AllowEntry::Host;
  const char* kind = entry.host == H::Exact ? "exact" : entry.host == H::Suffix ? "suffix" : entry.host == H::Any ? "any" : "never";
  if (entry.host == H::Never) return kind;
  return std::string(kind) + " " + entry.text + " " + (entry.port ? std::to_string(*entry.port) : "*");
}

TEST(OverlayModeText, AllowEntryTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*", "any  443"},
      {"*.Example.COM:*", "suffix .example.com *"},
      {" DS.example:+8443 ", "exact ds.example 8443"},
      {"ds.example:65535", "exact ds.example 65535"},
      {"ds.example", "exact ds.example 443"},
      {"ds.example:0", "never"},
      {"ds.example:", "never"},
      {"ds.example:65536", "never"},
      {"ds.example:+", "never"},
      {"ds.example:-", "never"},
      {"ds.example:44a", "never"},
      {"a::443", "never"},
      {":443", "never"},
      {"   ", "never"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(entry_text(parse_allow_entry(text)), expected) << text;
}

TEST(OverlayModeText, EndpointHostsOfTheProgramsAddresses) {
  const core::AppConfig config{.storage_endpoint = "https://Store.Example:9000/bucket?x=1",
                               .public_media_url = "https://ds.example/media",
                               .api_url = "HTTPS://DS.Example:8443/api/v1"};
  EXPECT_EQ(overlay_host_list(config), (std::vector<std::string>{"ds.example", "store.example"}));
  EXPECT_EQ(entry_text(parse_allow_entry(overlay_host_list(config).front())), "exact ds.example 443");
  EXPECT_EQ(endpoint_host("media.example#frag"), "media.example");
  const core::AppConfig no_api{.storage_endpoint = "", .public_media_url = "https://m.example"};
  EXPECT_EQ(overlay_host_list(no_api), (std::vector<std::string>{"m.example"}));
}

TEST(OverlayModeText, ModeTextsAndTheirError) {
  EXPECT_EQ(core::parse_overlay_mode(" Strict \n"), core::OverlayMode::Strict);
  EXPECT_EQ(core::parse_overlay_mode("PREFER"), core::OverlayMode::Prefer);
  EXPECT_EQ(core::parse_overlay_mode("off"), core::OverlayMode::Off);
  auto refused = core::parse_overlay_mode(" Sideways ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Config error: invalid overlay mode sideways (expected off | prefer | strict)");
}

// The refresh's waits on a clock the test moves: each wait asked for is noted, and it ends
// once the clock has moved past it (or at a raise, as the real wait does).
struct SteppedRefreshClock {
  std::mutex mutex;
  std::chrono::nanoseconds now{0};
  std::vector<std::chrono::nanoseconds> asked;

  std::chrono::nanoseconds read() {
    std::lock_guard lock(mutex);
    return now;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex);
    now += by;
  }
  std::vector<std::chrono::nanoseconds> waits_asked() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

asio::awaitable<bool> stepped_wait(std::shared_ptr<SteppedRefreshClock> clock, std::shared_ptr<RefreshSignal> signal,
                                   std::chrono::nanoseconds interval) {
  std::chrono::nanoseconds until;
  {
    std::lock_guard lock(clock->mutex);
    clock->asked.push_back(interval);
    until = clock->now + interval;
  }
  // Looked at every few milliseconds of real time, as the test moves the clock.
  while (clock->read() < until) {
    auto ticking = signal->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    if (co_await std::move(ticking)) co_return true;
  }
  co_return false;
}

OverlayClock stepped_overlay_clock(const std::shared_ptr<SteppedRefreshClock>& stepped) {
  OverlayClock clock = system_overlay_clock();
  clock.steady = [stepped] { return SteadyTime{} + stepped->read(); };
  clock.random_byte = [] { return std::optional<std::uint8_t>(0); };
  clock.wait_for_refresh = [stepped](std::shared_ptr<RefreshSignal> signal, std::chrono::nanoseconds interval) {
    return stepped_wait(stepped, std::move(signal), interval);
  };
  return clock;
}

class OverlaySession : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      venlox::testing::scratch_dir("overlay-mode", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  core::Runtime runtime{2, 2};

  std::shared_ptr<core::AppState> session(core::AppConfig config) {
    config.storage_endpoint = "https://store.example";
    config.public_media_url = "https://ds.example";
    return core::AppState::create(std::move(config), std::make_shared<core::ProcessContext>(runtime),
                                  std::make_shared<core::DataPaths>(dir, true));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
  // A session whose relay directory refuses every fetch: its overlay starts fail-closed, with
  // a refresh a minute later; `on_holder` is told the start's holder.
  std::shared_ptr<core::AppState> unreachable_directory_session(
      std::function<void(std::shared_ptr<ConnectorHolder>)> on_holder) {
    auto state = session(core::AppConfig{.relay_directory_url = "http://127.0.0.1:9/directory.json",
                                         .relay_directory_key = testing::operator_signer().ed_pin()});
    set_overlay_start_options(*state, OverlayStartOptions{.on_holder = std::move(on_holder)});
    return state;
  }
  std::string apply(const std::shared_ptr<core::AppState>& state, std::string mode) {
    auto applied = run(set_overlay_mode(state, std::move(mode)));
    return applied ? "null" : applied.error().display();
  }
};

TEST_F(OverlaySession, FixedRelayListSplitsAtCommasAndNeedsAUsableCertificate) {
  const std::string cert_file = (dir / "relay-cert.der").string();
  ASSERT_TRUE(core::write_private_file(cert_file, std::string("\x30\x82\x01\x05", 4)));
  const core::AppConfig from_file{.overlay_relay = " 198.18.0.2:4433 ,, 198.18.0.3:4433,", .overlay_relay_cert = cert_file};
  const auto relays = fixed_relays(from_file);
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[1].addr, "198.18.0.3:4433");
  EXPECT_EQ(relays[0].cert, testing::fake_cert(5));
  const core::AppConfig base64{.overlay_relay = "a:1", .overlay_relay_cert = api::base64_encode(testing::fake_cert(6))};
  EXPECT_EQ(fixed_relays(base64).at(0).cert, testing::fake_cert(6));
  const core::AppConfig neither{.overlay_relay = "a:1, b:2", .overlay_relay_cert = "neither a file nor base64"};
  EXPECT_TRUE(fixed_relays(neither).empty());
  EXPECT_TRUE(fixed_relays(core::AppConfig{.overlay_relay = "a:1"}).empty());
}

TEST_F(OverlaySession, SwitchingModesKeepsOneRouteAndOffReleasesIt) {
  auto state = session(core::AppConfig{});
  EXPECT_EQ(get_overlay_mode(*state), "off");
  EXPECT_EQ(apply(state, "sideways"), "Config error: invalid overlay mode sideways (expected off | prefer | strict)");
  EXPECT_FALSE(core::overlay_route(*state));

  EXPECT_EQ(apply(state, "STRICT"), "null");
  auto first = core::overlay_route(*state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->local_addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(get_overlay_mode(*state), "strict");
  EXPECT_EQ(apply(state, "strict"), "null");
  EXPECT_EQ(core::overlay_route(*state), first) << "the same mode again restarts nothing";

  EXPECT_EQ(apply(state, "prefer"), "null");
  EXPECT_EQ(core::overlay_route(*state), first) << "prefer and strict swap only the mode cell";
  EXPECT_EQ(get_overlay_mode(*state), "prefer");
  EXPECT_EQ(apply(state, "sideways"), "Config error: invalid overlay mode sideways (expected off | prefer | strict)");
  EXPECT_EQ(get_overlay_mode(*state), "prefer");

  // A request holding the route keeps it (and its shim) past the switch to off.
  auto held = core::overlay_route_address(*state);
  EXPECT_EQ(apply(state, "off"), "null");
  EXPECT_EQ(get_overlay_mode(*state), "off");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, first->local_addr);
  const std::string old_addr = first->local_addr;
  std::weak_ptr<const core::OverlayRoute> weak = first;
  first.reset();
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
  // The last release closes the shim's listener: the old address refuses connections.
  const auto port = static_cast<asio::ip::port_type>(std::stoi(old_addr.substr(old_addr.rfind(':') + 1)));
  const auto refused = [port] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
    return error == asio::error::connection_refused;
  };
  EXPECT_TRUE(venlox::testing::wait_until(refused)) << "the shim on " << old_addr << " still accepts";
}

TEST_F(OverlaySession, UpdateChecksReadTheRunningRouteNotTheConfiguredMode) {
  auto state = session(core::AppConfig{.overlay_mode = core::OverlayMode::Strict});
  // Configured strict but never started: direct.
  EXPECT_TRUE(std::holds_alternative<core::RouteDirect>(core::update_check_route(core::overlay_route(*state))));
  ASSERT_EQ(apply(state, "strict"), "null");
  const auto route = core::update_check_route(core::overlay_route(*state));
  ASSERT_TRUE(std::holds_alternative<core::RouteProxy>(route));
  EXPECT_EQ(std::get<core::RouteProxy>(route).proxy, "socks5h://" + core::overlay_route(*state)->local_addr);
}

TEST_F(OverlaySession, UnreachableDirectoryStartsFailClosedInTheRequestedMode) {
  std::shared_ptr<ConnectorHolder> holder;
  auto state = unreachable_directory_session([&](auto h) { holder = h; });
  ASSERT_EQ(apply(state, "strict"), "null");
  EXPECT_EQ(get_overlay_mode(*state), "strict");
  ASSERT_TRUE(holder);
  auto connected = run(holder->current()->open("ds.example", 443));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "overlay: no relay endpoint / pinned cert configured");
  // Off releases the holder; its refresh task wakes and ends.
  std::weak_ptr<ConnectorHolder> weak = holder;
  holder.reset();
  EXPECT_EQ(apply(state, "off"), "null");
  EXPECT_TRUE(state->wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_TRUE(weak.expired());
}

// A directory that fails at start leaves the overlay closed until the refresh a minute later,
// and a refresh that fails again tries once more about a minute after that.
TEST_F(OverlaySession, AFailedStartRefreshesAMinuteLaterOnTheOverlaysClock) {
  auto stepped = std::make_shared<SteppedRefreshClock>();
  auto state = unreachable_directory_session(nullptr);
  set_overlay_start_options(*state, OverlayStartOptions{.clock = stepped_overlay_clock(stepped)});
  ASSERT_EQ(apply(state, "strict"), "null");
  ASSERT_TRUE(venlox::testing::wait_until([&] { return !stepped->waits_asked().empty(); }))
      << "the refresh never waited for its first pass";
  EXPECT_EQ(stepped->waits_asked().at(0), kFirstRefreshAfterFailure);

  // Once the minute has passed on that clock the pass fetches, fails, and waits again.
  stepped->advance(kFirstRefreshAfterFailure);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return stepped->waits_asked().size() == 2; }))
      << "no second pass after the first wait passed";
  EXPECT_EQ(stepped->waits_asked().at(1), jitter_around(60, 0));

  EXPECT_EQ(apply(state, "off"), "null");
  EXPECT_TRUE(state->wait_for_tasks(std::chrono::seconds(20))) << "the refresh outlived the switch to off";
}

// An HTTP client keeps its connections to the shim after its requests are done, and one such
// connection held the holder (and so the directory refresh, a session task) for as long as it
// stayed open: an exit waiting for the session's tasks waited its whole limit.
TEST_F(OverlaySession, OffEndsTheDirectoryRefreshWhileAClientStillHoldsAConnection) {
  std::weak_ptr<ConnectorHolder> holder;
  auto state = unreachable_directory_session([&](auto h) { holder = h; });
  ASSERT_EQ(apply(state, "strict"), "null");
  const std::string addr = core::overlay_route(*state)->local_addr;
  const auto port = static_cast<asio::ip::port_type>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  asio::io_context io;
  asio::ip::tcp::socket kept(io);
  kept.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  // A shim that never ends the connection fails the read below at this limit (read by the
  // system call itself: asio's own blocking read waits on past it).
  timeval limit{20, 0};
  ::setsockopt(kept.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_FALSE(state->wait_for_tasks(std::chrono::milliseconds(0))) << "no refresh task runs";

  EXPECT_EQ(apply(state, "off"), "null");
  EXPECT_TRUE(state->wait_for_tasks(std::chrono::seconds(20))) << "the refresh outlived the switch to off";
  // The shim, stopped, ends the connection it served: nothing holds the overlay's connector.
  std::uint8_t byte = 0;
  const ssize_t read = ::recv(kept.native_handle(), &byte, 1, 0);
  const int read_error = read < 0 ? errno : 0;
  EXPECT_TRUE(read == 0 || read_error == ECONNRESET) << "the kept connection is still open: " << std::strerror(read_error);
  EXPECT_TRUE(venlox::testing::wait_until([&] { return holder.expired(); })) << "the holder outlived the stopped shim";
}

}  // namespace
}  // namespace venlox::engine::overlay
