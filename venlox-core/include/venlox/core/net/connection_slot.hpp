#pragma once
// The per-origin HTTP/3 connection slot: a latest-value channel with change notification
// (one producer, the connection task; any number of receivers, the requests), and the
// handle it publishes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "venlox/core/net/quic/h3_client.hpp"

namespace venlox::core::net {

// One QUIC connection with its HTTP/3 session, shared by the slot and every request on it.
struct H3Handle {
  std::shared_ptr<quic::H3ClientConn> connection;
  std::atomic<bool> confirmed{false};       // handshake confirmed (full handshake, or 0-RTT accepted)
  std::atomic<bool> early_rejected{false};  // the server refused or did not confirm the early data
};

enum class SlotState : std::uint8_t { Connecting, EarlyReady, Ready, Failed };

struct SlotValue {
  SlotState state = SlotState::Connecting;
  std::shared_ptr<H3Handle> handle;  // EarlyReady and Ready only
};

class ConnectionSlot {
 public:
  void publish(SlotValue value);
  // The producer is gone: waiters that still see Connecting get nothing.
  void close_producer();

  SlotValue current() const;
  bool producer_gone() const;

  // Waits until the value differs from version `seen` (or the producer is gone); returns
  // the new version.
  boost::asio::awaitable<std::uint64_t> changed_since(std::uint64_t seen);
  std::uint64_t version() const;

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  SlotValue value_;
  std::uint64_t version_ = 0;
  bool producer_gone_ = false;
  std::vector<std::shared_ptr<Signal>> waiters_;
  void wake_locked();
};

// Waits for a usable handle: Ready, or EarlyReady when `accept_early`; nothing when the
// slot fails or its producer goes away first.
boost::asio::awaitable<std::shared_ptr<H3Handle>> wait_connection(std::shared_ptr<ConnectionSlot> slot, bool accept_early);

}  // namespace venlox::core::net
