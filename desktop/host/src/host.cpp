#include "venlox/host/host.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/db/file_safety.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/overlay_route.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/server/startup.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/desktop/startup.hpp"
#include "venlox/desktop/app_config.hpp"
#include "venlox/engine/camera/camera_commands.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"
#include "venlox/engine/peer/peer_engine.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/engine/session.hpp"
#include "venlox/engine/test_profile.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"

namespace venlox::host {

namespace asio = boost::asio;

namespace {

// The overlay runs in the mode the environment gave before anything sends; a start that
// fails leaves the program direct.
void boot_apply_overlay(const std::shared_ptr<core::AppState>& state) {
  const core::OverlayMode mode = state->config().overlay_mode;
  auto applying = engine::overlay::apply_overlay_mode(state, mode);
  auto applied = asio::co_spawn(state->executor(), std::move(applying), asio::use_future).get();
  if (!applied)
    core::diag_logf("[overlay] boot apply ({}) failed, staying direct: {}", core::overlay_mode_text(mode),
                    applied.error().display());
}

}  // namespace

std::expected<void, std::string> prepare_process() {
  if (auto linked = core::db::require_sqlcipher(); !linked)
    return std::unexpected(core::core_error_to_string(linked.error()));
  desktop::raise_open_file_limit();
  return {};
}

Host::Host(commands::ShellHost& shell_host, RuntimeShape shape)
    : runtime_(shape.workers, shape.blocking),
      shell_(runtime_.executor(), runtime_.blocking_pool(), shell_host),
      process_(std::make_shared<core::ProcessContext>(runtime_)),
      paths_(std::make_shared<core::DataPaths>(core::DataPaths::from_environment())) {
  shell_.managed().manage(std::make_shared<commands::PendingUpdate>());
  shell_.managed().manage(std::make_shared<commands::PendingJoinLink>());
}

Host::~Host() { runtime_.shutdown(); }

namespace {

// The relay directory the build pins of its own. A build with the test switches takes the
// testbed's (its address and key) from the test profile when the build pins none, so the
// window checks route through local relays as the run command's build does.
std::optional<desktop::OwnRelayDirectory> own_relay_directory() {
  if (auto own = desktop::own_relay_directory()) return own;
  auto key = engine::test_profile_value("relay_directory_key");
  auto url = engine::test_profile_value("relay_directory_url");
  if (!key || !url) return std::nullopt;
  return desktop::OwnRelayDirectory{.url = std::move(*url), .key = std::move(*key)};
}

}  // namespace

std::shared_ptr<core::AppState> Host::start(core::AppConfig config, const std::optional<desktop::ActiveServer>& server) {
  if (state_) return state_;
  if (auto opened = core::open_diagnostics_log(paths_->server_data_dir() / "logs"); !opened)
    core::diag_logf("[diag] could not open the diagnostics log: {}", core::io_error_text(opened.error()));

  // The start-up block: the shared state, the overlay's boot apply (before the media server
  // and before any command can race it), then the loopback media server.
  state_ = shell_.managed().manage(
      core::AppState::create(desktop::apply_server_endpoints(std::move(config), server, own_relay_directory()),
                             process_, paths_));
  // Relay serving parks at the relays of the configured directory; a chosen server's
  // endpoints carry none but the build's own, so otherwise it leaves the peer node without one.
  engine::peer::install_directory_source(*engine::peer::ensure_peer_engine(*process_),
                                         engine::peer::directory_source_from(state_->config(), state_));
  engine::set_up_session(*state_);
  boot_apply_overlay(state_);
  auto media_server_start = core::start_media_server(state_);
  media_server_task_ =
      asio::co_spawn(runtime_.executor(), std::move(media_server_start), asio::use_future).get().value_or(core::TaskHandle{});
  shell_.managed().manage(std::make_shared<commands::TrayState>());
  shell_.managed().manage(std::make_shared<desktop::PathScope>());
  shell_.managed().manage(std::make_shared<commands::RevokeMediaOnExit>());
  state_->spawn([state = state_.get()] { return core::refresh_deployment_cache(state->process(), state->paths()); });
  return state_;
}

void Host::leave_realtime_rooms() {
  if (!state_) return;
  auto leaving = engine::realtime::leave_all_rooms(engine::realtime::realtime_registry(*state_));
  asio::co_spawn(runtime_.executor(), std::move(leaving), asio::use_future).wait();
}

bool Host::leave_realtime_rooms(std::chrono::milliseconds limit) {
  if (!state_) return true;
  auto leaving = engine::realtime::leave_all_rooms(engine::realtime::realtime_registry(*state_));
  auto done = asio::co_spawn(runtime_.executor(), std::move(leaving), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

bool Host::end_calls(std::chrono::milliseconds limit) {
  if (!state_) return true;
  auto ending = [](std::shared_ptr<core::AppState> state) -> asio::awaitable<void> {
    co_await engine::voice::leave_voice_channel(state);
    co_await engine::camera::camera_preview_stop(state);
  };
  auto done = asio::co_spawn(runtime_.executor(), ending(state_), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

bool Host::stop_capture(std::chrono::milliseconds limit) {
  if (!state_) return true;
  // Each stop runs even when the one before failed; a stop with nothing to stop does nothing.
  auto stopping = [](std::shared_ptr<core::AppState> state) -> asio::awaitable<void> {
    co_await engine::screenshare::screen_share_stop(state, std::nullopt);
    co_await engine::camera::camera_stop(state, std::nullopt);
    co_await engine::camera::camera_preview_stop(state);
  };
  auto done = asio::co_spawn(runtime_.executor(), stopping(state_), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

bool Host::close_rooms_at_exit(std::chrono::milliseconds limit) {
  if (!state_) return true;
  auto closing = engine::realtime::close_rooms_at_exit(engine::realtime::realtime_registry(*state_));
  auto done = asio::co_spawn(runtime_.executor(), std::move(closing), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

bool Host::end_voice_session(std::chrono::milliseconds limit) {
  if (!state_) return true;
  auto done = asio::co_spawn(runtime_.executor(), engine::voice::leave_voice_channel(state_), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

bool Host::stop_media_server(std::chrono::milliseconds limit) {
  if (!state_) return true;
  core::stop_media_server(*state_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!media_server_task_.is_finished()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Host::stop_overlay() {
  if (!state_) return;
  auto stopping = engine::overlay::apply_overlay_mode(state_, core::OverlayMode::Off);
  auto stopped = asio::co_spawn(runtime_.executor(), std::move(stopping), asio::use_future).get();
  if (!stopped) core::diag_logf("[overlay] stop at exit failed: {}", stopped.error().display());
}

bool Host::wait_for_background_tasks(std::chrono::milliseconds limit) {
  return !state_ || state_->wait_for_tasks(limit);
}

}  // namespace venlox::host
