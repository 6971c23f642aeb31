#pragma once
// Records the realtime layer keeps once per process context (shared by every account session
// in it, gone with it): made on first use, one per (context, record type).
#include <functional>
#include <memory>
#include <typeindex>

#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

std::shared_ptr<void> process_slot_entry(core::AppState& state, std::type_index type,
                                         const std::function<std::shared_ptr<void>()>& make);

template <class T>
std::shared_ptr<T> process_slot_of(core::AppState& state) {
  return std::static_pointer_cast<T>(
      process_slot_entry(state, std::type_index(typeid(T)), [] { return std::static_pointer_cast<void>(std::make_shared<T>()); }));
}

}  // namespace venlox::engine::realtime
