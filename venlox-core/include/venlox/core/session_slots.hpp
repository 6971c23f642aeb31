#pragma once
// Records a feature keeps in memory for one account session, kept beside the session rather
// than in it so the session's header stays as it is: made on first use with the session's
// executor, one per (session, record type), gone when the session is.
#include <functional>
#include <memory>
#include <typeindex>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

class AppState;

std::shared_ptr<void> session_slots_entry(AppState& state, std::type_index type,
                                          const std::function<std::shared_ptr<void>(asio::any_io_executor)>& make);

template <class T>
std::shared_ptr<T> session_slots_of(AppState& state) {
  return std::static_pointer_cast<T>(session_slots_entry(
      state, std::type_index(typeid(T)),
      [](asio::any_io_executor executor) -> std::shared_ptr<void> { return std::make_shared<T>(std::move(executor)); }));
}

}  // namespace venlox::core
