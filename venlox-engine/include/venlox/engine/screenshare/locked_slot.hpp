#pragma once
// A feature's record for one account session behind its asynchronous lock, as the session's
// slots keep it (the screen share's, the camera's), and the two ways in: a change made under
// the lock, and a value read under it. Neither holds the lock across anything but `change`.
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::engine::screenshare {

template <class State>
struct LockedSlot {
  explicit LockedSlot(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  core::AsyncMutex lock;
  State state;
};

// Runs `change` on the record under the lock and answers what it answers.
template <class State, class Change>
boost::asio::awaitable<std::invoke_result_t<Change&, State&>> with_locked(std::shared_ptr<LockedSlot<State>> slot,
                                                                          Change change) {
  auto guard = co_await slot->lock.lock();
  co_return change(slot->state);
}

}  // namespace venlox::engine::screenshare
