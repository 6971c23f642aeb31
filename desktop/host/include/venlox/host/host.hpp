#pragma once
// The one start-up of the program, taken alike by the window and by the headless runner:
// the process checks, the runtime and the command shell, the shared state and the managed
// values the commands receive, and the background tasks every run starts. A front end
// adds only what is its own (the window, its tray and page; the runner, its output).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "venlox/commands/shell.hpp"
#include "venlox/core/config.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/desktop/app_config.hpp"

namespace venlox::host {

// Taken before anything else: refuses to run without SQLCipher (the error is the text to
// print) and raises the open-file limit.
std::expected<void, std::string> prepare_process();

// How many threads the runtime runs; see core::Runtime.
struct RuntimeShape {
  unsigned workers = 0;
  unsigned blocking = 4;
};

class Host {
 public:
  // The runtime and the shell over `shell_host`, whose blocking jobs run on the runtime's
  // blocking pool. The pending update and the pending join link are managed at once, so
  // that a join link among the arguments can be kept before start.
  explicit Host(commands::ShellHost& shell_host, RuntimeShape shape = {});
  // Stops the runtime and joins its threads first: a command still running holds references
  // to the shell and the state, which go only after it.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  core::Runtime& runtime() { return runtime_; }
  commands::Shell& shell() { return shell_; }
  // The process-wide context over the runtime, and the first account's data paths (from
  // the environment); desktop::load_active_server fills both before start.
  core::ProcessContext& process() { return *process_; }
  core::DataPaths& paths() { return *paths_; }
  // The shared state once started; null before.
  std::shared_ptr<core::AppState> state() const { return state_; }

  // Opens the diagnostics log in the chosen server's folder, creates the shared state from
  // `config` with the server's endpoints applied, lets the screen share, the other members'
  // videos and the camera follow its calls, starts its loopback media server, manages
  // the tray state, the path scope and the revoke-on-exit switch, and starts the background
  // tasks (the deployment refresh). `server` is what desktop::load_active_server answered. Once per host.
  std::shared_ptr<core::AppState> start(core::AppConfig config, const std::optional<desktop::ActiveServer>& server);

  // Leaves every realtime room of the shared state: their tasks would otherwise keep
  // reconnecting for as long as the process runs. The aborted tasks end soon after; they are
  // in the state's task list, so `wait_for_background_tasks` waits for them. Nothing before
  // start. The second form waits at most `limit` for the leaving; true when it is done.
  void leave_realtime_rooms();
  bool leave_realtime_rooms(std::chrono::milliseconds limit);

  // Hangs up a call in progress (the share and the camera with it) and ends a camera
  // preview, as a user leaving would: the peers see the departure at once, and no media
  // thread still runs while the process takes its state apart. Waits at most `limit`; true
  // when it is done. Nothing before start.
  bool end_calls(std::chrono::milliseconds limit);

  // The exit's steps, in the order the exit takes them (after the media cache is emptied):
  // stop the screen share, the camera and the camera preview; wake the loopback media server's
  // waiters (`stop_media_server`); close every realtime room, logging each close that fails;
  // end the voice session. Each waits at most `limit` and is true when it is done; nothing
  // before start.
  bool stop_capture(std::chrono::milliseconds limit);
  bool close_rooms_at_exit(std::chrono::milliseconds limit);
  bool end_voice_session(std::chrono::milliseconds limit);

  // Stops the loopback media server: no new connections, answers in flight finish. Waits at
  // most `limit` for its serve task to end; true when it has (or there is none).
  bool stop_media_server(std::chrono::milliseconds limit);

  // Stops the overlay as switching it off does: the shim, the connections it serves and
  // their circuits, and the relay directory's refresh, a background task that would otherwise
  // wait for its next refresh for as long as the overlay runs. A request still holding the
  // route keeps the shim until it is done. Taken before `wait_for_background_tasks` at exit;
  // nothing before start.
  void stop_overlay();

  // Waits, at most `limit`, for the tasks started on the shared state (by start-up and by
  // commands) to end; true when none is left. True before start.
  bool wait_for_background_tasks(std::chrono::milliseconds limit);

 private:
  core::Runtime runtime_;
  commands::Shell shell_;
  std::shared_ptr<core::ProcessContext> process_;
  std::shared_ptr<core::DataPaths> paths_;
  std::shared_ptr<core::AppState> state_;
  core::TaskHandle media_server_task_;
};

}  // namespace venlox::host
