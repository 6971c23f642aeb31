#pragma once
// Records a feature keeps in memory for one account session (or for the whole program run),
// kept in an open table of the session rather than as named members, so adding a feature
// does not change the session's header: made on first use, one per record type, gone when
// the session (or the process context) is.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

class AppState;
class ProcessContext;

class FeatureSlots {
 public:
  std::shared_ptr<void> entry(std::type_index type, const std::function<std::shared_ptr<void>()>& make);

 private:
  std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> entries_;
};

std::shared_ptr<void> session_slots_entry(AppState& state, std::type_index type,
                                          const std::function<std::shared_ptr<void>(asio::any_io_executor)>& make);
std::shared_ptr<void> process_slots_entry(ProcessContext& process, std::type_index type,
                                          const std::function<std::shared_ptr<void>(asio::any_io_executor)>& make);

namespace detail {
template <class T>
std::shared_ptr<void> make_slot(asio::any_io_executor executor) {
  if constexpr (std::is_constructible_v<T, asio::any_io_executor>) return std::make_shared<T>(std::move(executor));
  else return std::make_shared<T>();
}
}  // namespace detail

// The session's record of type T (built from the session's executor when T takes one).
template <class T>
std::shared_ptr<T> session_slots_of(AppState& state) {
  return std::static_pointer_cast<T>(session_slots_entry(state, std::type_index(typeid(T)), detail::make_slot<T>));
}

// The program run's record of type T, shared by every session of the process context.
template <class T>
std::shared_ptr<T> process_slots_of(ProcessContext& process) {
  return std::static_pointer_cast<T>(process_slots_entry(process, std::type_index(typeid(T)), detail::make_slot<T>));
}

}  // namespace venlox::core
