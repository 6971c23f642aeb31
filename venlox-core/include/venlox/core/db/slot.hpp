#pragma once
// The unlocked account's open database as the application state holds it: a coroutine
// lock around the optional connection, empty while no account is unlocked. Every step of
// database work takes the lock afresh.
#include <optional>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/db/upkeep_gate.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

struct DatabaseSlot {
  explicit DatabaseSlot(asio::any_io_executor executor) : mutex(executor), upkeep_gate(executor) {}
  AsyncMutex mutex;
  std::optional<db::Connection> connection;
  // Closed by an unlock until its first screen is read (venlox/core/db/upkeep_gate.hpp).
  db::UpkeepGate upkeep_gate;
};

}  // namespace venlox::core
