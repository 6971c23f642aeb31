#pragma once
// What the process keeps about the server it talks to: the active server (the "active-server
// lock" and its slot) and where the identity check stands. Member of the process context.
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include <boost/asio/system_executor.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/identity.hpp"

namespace venlox::core {

struct ServerContext {
  // Outer nothing = not loaded yet; inner nothing = the built-in default deployment.
  std::shared_mutex active_lock;
  std::optional<std::optional<ActiveServer>> active;
  // Beside it, under the same lock: the damaged server.json this context's start set aside.
  std::optional<DamagedServerFile> damaged_server_file;

  std::atomic<std::uint8_t> identity_state{kIdentityUnchecked};
  // One identity probe at a time.
  AsyncMutex identity_lock{asio::any_io_executor(asio::system_executor())};
};

}  // namespace venlox::core
