/*
 * Builds a session around the application state and wires the engine into it: group change hooks,
 * unlock tasks, and the screen share and camera code that follows calls. The wiring is done in the
 * constructor, so a session made directly gets it just as one from `open` does.
 */
#include "venlox/engine/session.hpp"

#include "venlox/engine/camera/follow_calls.hpp"
#include "venlox/engine/group_change_hooks.hpp"
#include "venlox/engine/screenshare/follow_calls.hpp"
#include "venlox/engine/unlock_task_list.hpp"

namespace venlox::engine {

void set_up_session(core::AppState& state) {
  install_group_change_hooks(state);
  install_unlock_tasks(state);
  // The share, the other members' videos and the camera follow the calls.
  screenshare::follow_calls(state);
  camera::follow_calls(state);
}

// `set_up_session` must use the member, since the `state` parameter is empty once moved from.
Session::Session(std::shared_ptr<core::AppState> state) : state_(std::move(state)) { set_up_session(*state_); }

std::shared_ptr<Session> Session::open(core::AppConfig config, std::shared_ptr<core::ProcessContext> process,
                                       std::filesystem::path data_dir) {
  auto paths = std::make_shared<core::DataPaths>(std::move(data_dir), true);
  return std::make_shared<Session>(core::AppState::create(std::move(config), std::move(process), std::move(paths)));
}

}  // namespace venlox::engine
