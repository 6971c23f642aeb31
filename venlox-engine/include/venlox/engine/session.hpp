#pragma once
// One account as the engine works with it: the core's account session (its data paths,
// database, keystore and delivery-service state) inside the process context it shares with
// every other account of the same program run. Two devices of one user, or two users, are
// two sessions over one context.
#include <filesystem>
#include <memory>

#include "venlox/core/config.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// What every account session is given before its first use: the features' group-change hooks
// (group_change_hooks.hpp), the work an unlock sets going (unlock_task_list.hpp) and the
// features that follow a call (the screen share, the other
// members' videos and the camera). The session's constructor does it; a start-up or a test that
// makes its `core::AppState` itself calls it once. A second call changes nothing.
void set_up_session(core::AppState& state);

class Session {
 public:
  // A session over an account session start-up (or a test) already made; sets it up.
  explicit Session(std::shared_ptr<core::AppState> state);

  // A further account in `process`, keeping its files under `data_dir`.
  static std::shared_ptr<Session> open(core::AppConfig config, std::shared_ptr<core::ProcessContext> process,
                                       std::filesystem::path data_dir);

  core::AppState& state() { return *state_; }
  const std::shared_ptr<core::AppState>& state_handle() const { return state_; }
  core::ProcessContext& process() { return state_->process(); }

 private:
  std::shared_ptr<core::AppState> state_;
};

}  // namespace venlox::engine
