// The shared start-up: what a front end has once the host is built and started.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "venlox/commands/command_table.hpp"
#include "venlox/commands/dispatch.hpp"
#include "venlox/commands/managed_slots.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/host/host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace venlox;
using namespace std::chrono_literals;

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
  call.name = "subscribe_camera_events";  // its body is not built: once decoded, it answers at once
  call.payload = commands::json_payload({{"onEvent", "channel-1"}});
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

}  // namespace
