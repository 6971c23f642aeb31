// The shared start-up: what a front end has once the host is built and started, its
// loopback media server included.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/commands/command_table.hpp"
#include "venlox/commands/dispatch.hpp"
#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/camera/camera_state.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "venlox/engine/screenshare/share_state.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/host/host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace venlox;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class SilentHost : public commands::ShellHost {
 public:
  std::string app_version() const override { return "1.0.0"; }
  commands::PackageFormat package_format() const override { return commands::PackageFormat::None; }
  std::expected<void, std::string> hide_window(const commands::WindowRef&) override { return {}; }
  std::expected<commands::EventChannel, std::string> open_channel(const commands::ordered_json&) override {
    return commands::EventChannel([](const commands::ordered_json&) {});
  }
};

bool is_managed(commands::Shell& shell, commands::ManagedKind kind) {
  switch (kind) {
    case commands::ManagedKind::AppState: return shell.managed().get<core::AppState>() != nullptr;
    case commands::ManagedKind::PathScope: return shell.managed().get<desktop::PathScope>() != nullptr;
    case commands::ManagedKind::PendingUpdate: return shell.managed().get<commands::PendingUpdate>() != nullptr;
    case commands::ManagedKind::PendingJoinLink: return shell.managed().get<commands::PendingJoinLink>() != nullptr;
    case commands::ManagedKind::TrayState: return shell.managed().get<commands::TrayState>() != nullptr;
    case commands::ManagedKind::RevokeMediaOnExit: return shell.managed().get<commands::RevokeMediaOnExit>() != nullptr;
  }
  return false;
}

// Every managed value some command of the table declares.
std::set<commands::ManagedKind> declared_managed_values() {
  std::set<commands::ManagedKind> kinds;
  for (const auto& entry : commands::command_table())
    for (const auto& param : entry.params)
      if (param.sort == commands::ParamSort::Managed) kinds.insert(param.managed);
  return kinds;
}

// The loopback media server as start-up leaves it, spoken to with a plain HTTP client.
bool curl_installed() { return ::system("curl --version >/dev/null 2>&1") == 0; }

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// One GET with curl, the way any HTTP client would send it.
CurlAnswer curl_get(const fs::path& scratch, const std::string& url, const std::string& range = {}) {
  const fs::path body_file = scratch / "curl-body";
  std::string command = "curl -s -o '" + body_file.string() + "' -w '%{http_code}'";
  if (!range.empty()) command += " -H 'Range: " + range + "'";
  command += " '" + url + "'";
  CurlAnswer answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char status[8] = {};
    if (std::fgets(status, sizeof status, pipe)) answer.status = std::atoi(status);
    ::pclose(pipe);
  }
  std::ifstream in(body_file, std::ios::binary);
  answer.body.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(body_file);
  return answer;
}

template <class T>
T run(host::Host& host, asio::awaitable<T> task) {
  return asio::co_spawn(host.runtime().executor(), std::move(task), asio::use_future).get();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::temp_directory_path() / ("venlox-host-test-" + std::to_string(::getpid()));
    fs::remove_all(data_dir_);
    fs::create_directories(data_dir_);
    ::setenv("VENLOX_DATA_DIR", data_dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VENLOX_DATA_DIR");
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
  fs::path data_dir_;
  SilentHost shell_host_;
};

TEST_F(HostTest, AStartedHostHoldsEveryValueTheCommandsDeclare) {
  host::Host host(shell_host_, {.workers = 2, .blocking = 1});
  // Before start a join link can already be kept, but there is no state yet.
  EXPECT_TRUE(is_managed(host.shell(), commands::ManagedKind::PendingJoinLink));
  EXPECT_EQ(host.state(), nullptr);

  auto state = host.start(core::AppConfig{}, std::nullopt);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(host.shell().managed().get<core::AppState>(), state);
  const auto kinds = declared_managed_values();
  ASSERT_FALSE(kinds.empty());
  for (auto kind : kinds) EXPECT_TRUE(is_managed(host.shell(), kind)) << commands::managed_param_name(kind);

  // Blocking jobs of commands and of the core share the runtime's pool.
  EXPECT_EQ(&host.shell().blocking_pool(), &host.runtime().blocking_pool());
  // The log lives in the data directory in use.
  EXPECT_TRUE(fs::exists(data_dir_ / "logs" / "venlox.log"));
  // With no chosen server the deployment refresh has nothing to do and ends at once.
  EXPECT_TRUE(host.wait_for_background_tasks(10s));
}

// The overlay's directory refresh waits a minute after a failed first fetch (an hour after a
// good one): a runner's exit waited its whole limit for it. The end of delayed work ends that
// wait, and the overlay still runs for the last requests.
TEST_F(HostTest, TheEndOfDelayedWorkEndsTheOverlaysRefreshAndKeepsItsRoute) {
  host::Host host(shell_host_, {.workers = 2, .blocking = 1});
  core::AppConfig config;
  config.overlay_mode = core::OverlayMode::Strict;
  config.relay_directory_url = "http://127.0.0.1:9/directory.json";
  config.relay_directory_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto state = host.start(std::move(config), std::nullopt);
  ASSERT_EQ(core::overlay_route_mode(*state), core::OverlayMode::Strict) << "the boot apply started no overlay";
  EXPECT_FALSE(host.wait_for_background_tasks(0ms)) << "no refresh task runs";

  host.end_delayed_work();
  EXPECT_TRUE(host.wait_for_background_tasks(20s)) << "the refresh waited out its minute";
  EXPECT_EQ(core::overlay_route_mode(*state), core::OverlayMode::Strict) << "a strict session's last requests go direct";
}

TEST_F(HostTest, TheShareAndTheCameraOfAStartedHostStopWhenTheCallIsLeft) {
  host::Host host(shell_host_, {.workers = 2, .blocking = 1});
  auto state = host.start(core::AppConfig{}, std::nullopt);
  // A share and a camera as their records hold them; without a room nothing is withdrawn.
  auto share = engine::screenshare::screen_share_slot(*state);
  share->state.screen_source = livekit::LocalVideoSource::create(true);
  auto camera = engine::camera::camera_slot(*state);
  camera->state.camera_track = "TR_camera";
  run(host, engine::voice::leave_voice_channel(state));
  EXPECT_FALSE(share->state.screen_source);
  EXPECT_EQ(share->state.share_generation, 1u) << "the share was stopped";
  EXPECT_FALSE(camera->state.camera_track);
  EXPECT_EQ(camera->state.camera_generation, 1u) << "the camera was stopped";
}

TEST_F(HostTest, AChosenServerReplacesTheConfiguredEndpoints) {
  host::Host host(shell_host_, {.workers = 2, .blocking = 1});
  core::AppConfig config;
  config.api_url = "https://api.example.net";
  config.dev_access_key = "developer";
  config.overlay_mode = core::OverlayMode::Strict;
  const desktop::ActiveServer server{"https://chat.example.org", "wss://rtc.example.org",
                                     {"https://store.example.org", "https://media.example.org"}};
  auto state = host.start(config, server);
  EXPECT_EQ(state->config().api_url, "https://chat.example.org");
  EXPECT_EQ(state->config().livekit_url, "wss://rtc.example.org");
  EXPECT_EQ(state->config().public_media_url, "https://media.example.org");
  EXPECT_FALSE(state->config().dev_access_key.has_value());
  EXPECT_EQ(state->config().overlay_mode, core::OverlayMode::Off);
  // A second start keeps the first state.
  EXPECT_EQ(host.start(core::AppConfig{}, std::nullopt), state);
}

// A host whose event channels open only when the test lets them: a command that asks for
// one is held on a runtime thread, inside its argument decoding.
class HeldChannelHost final : public SilentHost {
 public:
  std::expected<commands::EventChannel, std::string> open_channel(const commands::ordered_json&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return commands::EventChannel([](const commands::ordered_json&) {});
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// A managed value that notes when the shell holding it is destroyed.
struct ShellLifetime {
  explicit ShellLifetime(std::atomic<bool>& gone) : gone(gone) {}
  ~ShellLifetime() { gone = true; }
  std::atomic<bool>& gone;
};

TEST_F(HostTest, ACommandRunningWhileTheHostGoesAwayEndsBeforeTheShellDoes) {
  HeldChannelHost shell_host;
  auto host = std::make_unique<host::Host>(shell_host, host::RuntimeShape{.workers = 2, .blocking = 1});
  host->start(core::AppConfig{}, std::nullopt);
  std::atomic<bool> shell_gone{false};
  host->shell().managed().manage(std::make_shared<ShellLifetime>(shell_gone));
  boost::asio::io_context& io = host->runtime().io();

  std::atomic<bool> answered{false};
  std::atomic<bool> answered_after_the_shell{false};
  commands::InvokeCall call;
  call.name = "terminal_open";  // its body is not built: once decoded, it answers at once
  call.payload = commands::json_payload({{"rows", 24}, {"cols", 80}, {"onOutput", "channel-1"}});
  call.reply = commands::CallReply([&](bool, const commands::ordered_json&) {
    answered_after_the_shell = shell_gone.load();
    answered = true;
  });
  commands::invoke_command(host->shell(), std::move(call));
  shell_host.wait_until_entered();

  std::thread owner_leaves([&] { host.reset(); });
  // The command goes on once the host's shutdown has begun: either the runtime is stopping
  // (the shell still stands) or the shell is already gone.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!io.stopped() && !shell_gone && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  shell_host.release();
  owner_leaves.join();

  EXPECT_TRUE(shell_gone);
  EXPECT_TRUE(answered) << "the command ran to its answer";
  EXPECT_FALSE(answered_after_the_shell) << "the command used the shell after it was destroyed";
}

TEST_F(HostTest, AnUnlockedAccountsEntryIsServedByRangeUntilTheNextLockOrUnlock) {
  if (!curl_installed()) GTEST_SKIP() << "curl is not installed";
  host::Host host(shell_host_, {.workers = 2, .blocking = 2});
  core::set_media_cache_dir(host.process().startup(), data_dir_ / "media-cache");
  auto state = host.start(core::AppConfig{}, std::nullopt);
  const auto port = run(host, core::media_server_slots(*state)->port.get());
  ASSERT_TRUE(port);

  // What unlock does for the media cache: the session's keys, a fresh token, the user's
  // folder emptied and then in use.
  const crypto::Bytes db_key(32, 0x33);
  auto keys = [&] { return core::UnlockedKeys{"u-media", crypto::SecretBytes(crypto::ByteView(db_key)), crypto::SecretBytes(32)}; };
  (void)run(host, engine::install_unlocked_session(state, keys()));
  core::set_media_cache_user(host.process().startup(), "u-media");
  const auto token = run(host, state->account().media_token.get());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);

  const std::string hash = "v2-" + std::string(64, '7');
  crypto::Bytes plain(400'000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 253);
  const auto folder = core::media_cache_user_dir(host.process().startup());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(core::write_cache_file(*folder / (hash + ".jpg.enc"), plain, db_key, hash));

  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/" + *token + "/" + hash;
  auto ranged = curl_get(data_dir_, url, "bytes=262000-262299");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, std::string(plain.begin() + 262'000, plain.begin() + 262'300));
  auto whole = curl_get(data_dir_, url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), plain.size());

  run(host, engine::lock(state));
  EXPECT_EQ(curl_get(data_dir_, url).status, 403);

  (void)run(host, engine::install_unlocked_session(state, keys()));
  core::set_media_cache_user(host.process().startup(), "u-media");
  EXPECT_EQ(curl_get(data_dir_, url).status, 403);
  const auto fresh = run(host, state->account().media_token.get());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *token);
  EXPECT_TRUE(fs::is_empty(*folder));
  EXPECT_EQ(curl_get(data_dir_, "http://127.0.0.1:" + std::to_string(*port) + "/" + *fresh + "/" + hash).status, 404);

  EXPECT_TRUE(host.stop_media_server(10s));
  EXPECT_EQ(curl_get(data_dir_, url).status, 0);  // nobody listens any more
}

TEST_F(HostTest, EachStartListensOnItsOwnPortAndTwoAccountsInOneProcessHaveTwoServers) {
  if (!curl_installed()) GTEST_SKIP() << "curl is not installed";
  host::Host first(shell_host_, {.workers = 2, .blocking = 1});
  auto state = first.start(core::AppConfig{}, std::nullopt);
  const auto port = run(first, core::media_server_slots(*state)->port.get());
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  // A second session of the same process starts a server of its own.
  auto second_state = core::AppState::create(core::AppConfig{}, state->process_handle(),
                                             std::make_shared<core::DataPaths>(data_dir_ / "second", true));
  auto second = run(first, core::start_media_server(second_state));
  ASSERT_TRUE(second);
  const auto second_port = run(first, core::media_server_slots(*second_state)->port.get());
  ASSERT_TRUE(second_port);
  EXPECT_NE(*second_port, *port);
  // Both answer (403: nobody is unlocked), each on its own port.
  EXPECT_EQ(curl_get(data_dir_, "http://127.0.0.1:" + std::to_string(*port) + "/x/" + std::string(64, 'a')).status, 403);
  EXPECT_EQ(curl_get(data_dir_, "http://127.0.0.1:" + std::to_string(*second_port) + "/x/" + std::string(64, 'a')).status, 403);
  core::stop_media_server(*second_state);
}

}  // namespace
