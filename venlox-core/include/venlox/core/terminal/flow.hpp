#pragma once
// How a terminal's output travels from the pseudo-terminal to the interface without running
// away from it: the reader's bounded queue of chunks, and the count of bytes the interface
// has been handed but not yet acknowledged, which holds the aggregator back.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace venlox::core::terminal {

// One read of the master.
inline constexpr std::size_t kPtyReadChunk = 65536;
// The aggregator adds waiting chunks to a batch while the batch is shorter than this.
inline constexpr std::size_t kOutputBatchLimit = 262144;
// The aggregator pauses before a send while more than this is unacknowledged...
inline constexpr std::uint64_t kFlowPauseAbove = 1048576;
// ...and goes on once the count is at most this (or the terminal is closed).
inline constexpr std::uint64_t kFlowResumeAt = 262144;
// The queue between reader and aggregator holds at most this many chunks and bytes; a full
// queue makes the reader wait, and the pseudo-terminal then holds the shell back, so a shell
// flooding a pane nobody reads costs a bounded amount of memory.
inline constexpr std::size_t kOutputQueueChunks = 64;
inline constexpr std::size_t kOutputQueueBytes = 4 * 1024 * 1024;

using Chunk = std::vector<std::uint8_t>;

// Shared by a session and its aggregator.
struct TerminalFlow {
  std::atomic<std::uint64_t> unacked{0};
  std::atomic<int> closed{0};
  std::mutex lock;
  std::condition_variable wakeup;
  // What the aggregator is doing, for whoever watches it (the tests): waiting for
  // acknowledgements, and how many times it has looked at the count again while waiting.
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> rechecks{0};
};

// Takes `bytes` off the unacknowledged count, never below zero: an acknowledgement larger
// than what is outstanding would otherwise wrap the counter and stop output for good. Then
// wakes a paused aggregator (under the flow's lock, so a wake-up is never lost).
void acknowledge_output(TerminalFlow& flow, std::uint64_t bytes);
// Marks the flow closed and wakes a paused aggregator.
void close_flow(TerminalFlow& flow);
// Waits while more than kFlowPauseAbove is unacknowledged, until the count is at most
// kFlowResumeAt or the flow is closed.
void wait_for_acknowledgements(TerminalFlow& flow);

// The single-producer, single-consumer queue from the reader to the aggregator. Either end
// letting go is seen by the other: a push fails once the receiver is gone, a pop reports the
// end once the sender is gone and the queue is empty.
class OutputQueue {
 public:
  struct Empty {};
  struct Ended {};
  using Taken = std::variant<Chunk, Empty, Ended>;

  // Waits for room (or for the receiver to go); false when the receiver is gone.
  bool push(Chunk chunk);
  // Waits for the next chunk; none once the sender is gone and nothing is left.
  std::optional<Chunk> pop();
  // The next chunk if one waits, without waiting.
  Taken try_pop();
  void close_sender();
  void close_receiver();

  // The most chunks the queue has held at once.
  std::size_t peak_chunks() const { return peak_chunks_.load(); }
  // Whether the reader is waiting for room right now.
  bool producer_waiting() const { return producer_waiting_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  std::size_t bytes_ = 0;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  std::atomic<std::size_t> peak_chunks_{0};
  std::atomic<bool> producer_waiting_{false};
};

}  // namespace venlox::core::terminal
