#pragma once
// The open terminals of one program run and the operations the interface drives them with.
// The registry is an entry of the process context's feature slots, so every account session
// of the run reaches the same one; destroying it ends every terminal still in it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/terminal/session.hpp"
#include "venlox/core/terminal/threads.hpp"

namespace venlox::core {
class AppState;
}

namespace venlox::core::terminal {

// The text terminal_open answers while the switch is off.
inline constexpr std::string_view kTerminalDisabledText =
    "the in-app terminal is disabled on this device \xE2\x80\x94 turn it on in Settings \xE2\x80\xBA Security before "
    "opening a shell";

struct TerminalRegistry {
  explicit TerminalRegistry(asio::any_io_executor executor) : mutex(std::move(executor)) {}
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // Held for lookups and for a whole close; never while a write waits for the shell.
  AsyncMutex mutex;
  std::map<std::string, std::unique_ptr<TerminalSession>> sessions;
  // Ids are "1", "2", ... in the order terminals are opened in this run, never reused; an
  // attempt that fails before its threads start does not take one.
  std::atomic<std::uint64_t> next_id{1};
};

// The run's registry, through any account session of it.
std::shared_ptr<TerminalRegistry> terminal_registry(AppState& state);

// Starts the login shell (when the switch in `paths` is on) and its threads; answers the new
// id. The shell's first output may reach the sink before the answer.
asio::awaitable<CoreResult<std::string>> terminal_open(TerminalRegistry& registry, const DataPaths& paths,
                                                       std::uint16_t rows, std::uint16_t cols, TerminalOutputSink sink);
// Writes the bytes to the terminal's shell, after every write queued before it, on `pool`;
// an unknown id writes nothing and succeeds.
asio::awaitable<CoreResult<void>> terminal_write(TerminalRegistry& registry, asio::thread_pool& pool,
                                                 const std::string& id, std::vector<std::uint8_t> bytes);
asio::awaitable<CoreResult<void>> terminal_resize(TerminalRegistry& registry, const std::string& id,
                                                  std::uint16_t rows, std::uint16_t cols);
asio::awaitable<void> terminal_ack(TerminalRegistry& registry, const std::string& id, std::uint64_t bytes);
// Removes the terminal and ends it (the shell is killed and reaped before the answer).
asio::awaitable<void> terminal_close(TerminalRegistry& registry, const std::string& id);

}  // namespace venlox::core::terminal
