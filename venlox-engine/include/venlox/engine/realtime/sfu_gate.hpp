#pragma once
// The gate through which the parties that lose the room server at the same moment (every
// realtime room, and the voice session under the id "voice") take turns: the first to report
// a failure probes on its own back-off, the others wait at the gate until the prober gets
// through or their limit passes. One gate per process context.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/notifier.hpp"

namespace venlox::engine::realtime {

class SfuGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SfuGate(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // Whether the server is marked down.
  bool is_down();
  // When it was first reported down, if it is.
  std::optional<std::chrono::steady_clock::time_point> down_since();
  std::optional<std::string> prober();

  // Marks the server down and makes `id` the prober when there is none. True when another
  // party probes (the caller should wait), false when the caller is the prober.
  bool report_failure(std::string_view id);
  // Gives up the prober role of `id`, if it holds it; the server stays marked down.
  void forget(std::string_view id);
  // The server answered: clears the mark and the prober and wakes every waiter (nobody when
  // it was not marked down).
  void mark_up();
  // Returns when the gate opens, when `limit` passes, or at once when the server is not
  // marked down.
  boost::asio::awaitable<void> wait(std::chrono::nanoseconds limit);
  // How many parties wait at the gate now.
  std::size_t waiting() { return opened_.waiters(); }

 private:
  Clock clock_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> down_since_;
  std::optional<std::string> prober_;
  Notifier opened_;
};

// The gate of the process context `state` runs in, made on first use.
std::shared_ptr<SfuGate> sfu_gate(core::AppState& state);

// Gives up `id`'s prober role when it goes out of scope, however the holder ends (a stale
// prober would hold every other party at the gate for its whole limit).
class SfuProberRelease {
 public:
  SfuProberRelease(std::shared_ptr<SfuGate> gate, std::string id) : gate_(std::move(gate)), id_(std::move(id)) {}
  SfuProberRelease(const SfuProberRelease&) = delete;
  SfuProberRelease& operator=(const SfuProberRelease&) = delete;
  ~SfuProberRelease() {
    if (gate_) gate_->forget(id_);
  }

 private:
  std::shared_ptr<SfuGate> gate_;
  std::string id_;
};

// The reconnection back-off of a room, in whole seconds.
class RoomBackoff {
 public:
  static constexpr unsigned kShortSeconds = 5;
  static constexpr unsigned kFirstShortStreamSeconds = 30;
  static constexpr unsigned kCeilingSeconds = 300;
  static constexpr std::chrono::seconds kLongLived{10};

  // The first stream ended after `lived`: 30 s when it lived under 10 s, else 5 s.
  void after_first_stream(std::chrono::nanoseconds lived);
  // A later stream ended: back to 5 s when it lived 10 s or more, else doubled.
  void after_stream_again(std::chrono::nanoseconds lived);
  // A token or connection failure: doubled, at most 300 s.
  void after_failure();
  // A wait at the gate ended.
  void after_gate_wait();
  unsigned seconds() const { return seconds_; }

 private:
  unsigned seconds_ = kShortSeconds;
};

}  // namespace venlox::engine::realtime
