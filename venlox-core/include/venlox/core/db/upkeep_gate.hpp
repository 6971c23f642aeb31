#pragma once
// When the database's upkeep may begin after an unlock. Its first steps hold the database
// slot for seconds at a million messages (a reindex empties the whole index in one
// transaction), and the screen the user waits for right after the PIN reads through that slot:
// the conversation list, then the first page of a conversation. So the unlock closes the gate
// and the upkeep waits at it until the first page has been read, or until the gate's bound
// has passed, whichever comes first: it is held back, never starved. A gate nobody closed is
// open, so an upkeep started without an unlock begins at once.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace venlox::core::db {

// How long an unlock holds the upkeep back at most when no page is read.
inline constexpr std::chrono::milliseconds kUpkeepHeldAfterUnlock{3000};

struct UpkeepGate {
  explicit UpkeepGate(boost::asio::any_io_executor executor);
  // Holds one token while the gate is open.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> open_token;
  // When a closed gate opens by itself; written by the close, before the upkeep that waits
  // is started.
  std::chrono::steady_clock::time_point opens_by{};
};

// Closed until open_upkeep_gate, or `bound` from now at most.
void close_upkeep_gate(UpkeepGate& gate, std::chrono::steady_clock::duration bound);
// Opens the gate (nothing when it is open already).
void open_upkeep_gate(UpkeepGate& gate);
// Returns once the gate is open or its bound has passed; the gate is open afterwards.
boost::asio::awaitable<void> wait_for_upkeep_gate(UpkeepGate& gate);

}  // namespace venlox::core::db
