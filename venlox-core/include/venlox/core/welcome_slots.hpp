#pragma once
// What the account session keeps for this device's key packages and welcome polls: the gate
// that keeps two publications of one process apart (a top-up gives way, a rotation waits),
// the flag of a welcome poll that was asked for while one could not run (changed only by
// atomic exchange), and the lock the owed poll takes for its whole run.
#include <atomic>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

struct WelcomeSlots {
  explicit WelcomeSlots(asio::any_io_executor executor) : key_package_gate(executor), owed_poll_mutex(executor) {}
  AsyncMutex key_package_gate;
  AsyncMutex owed_poll_mutex;
  std::atomic<bool> welcomes_owed{false};
};

}  // namespace venlox::core
