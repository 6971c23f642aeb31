/*
 * Keeps one type-erased object per C++ type, made when it is first asked for, either for a session
 * through AppState or for the whole process through ProcessContext.
 */
#include "venlox/core/session_slots.hpp"

#include "venlox/core/process_context.hpp"
#include "venlox/core/read_state_slots.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

std::shared_ptr<void> FeatureSlots::entry(std::type_index type, const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[type];
  // make runs under the lock, so two callers cannot both build the object. If it returns null the
  // slot stays empty and the next call runs it again.
  if (!slot) slot = make();
  return slot;
}

std::shared_ptr<void> session_slots_entry(AppState& state, std::type_index type,
                                          const std::function<std::shared_ptr<void>(asio::any_io_executor)>& make) {
  // The executor is fetched inside the lambda, so only when the object has to be made.
  return state.feature_slots().entry(type, [&] { return make(state.executor()); });
}

std::shared_ptr<void> process_slots_entry(ProcessContext& process, std::type_index type,
                                          const std::function<std::shared_ptr<void>(asio::any_io_executor)>& make) {
  return process.feature_slots().entry(type, [&] { return make(process.runtime().executor()); });
}

std::shared_ptr<ReadStateSlots> read_state_slots_of(AppState& state) { return session_slots_of<ReadStateSlots>(state); }

}  // namespace venlox::core
