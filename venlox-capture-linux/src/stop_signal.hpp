#pragma once
// The one signal by which the session tells its capture threads to stop. A loop reads it
// between steps, and a loop that waits (for a camera's next buffer, for the next paced X11
// frame, inside a PipeWire loop while the stream delivers nothing) waits on its descriptor as
// well, so a stop ends the wait at once and the thread can be joined.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace venlox::capture_helper {

class StopSignal {
 public:
  // A new signal not yet raised; the system's description when no eventfd could be had.
  static std::expected<std::shared_ptr<StopSignal>, std::string> make();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  // Raises the signal, from any thread; raising it again changes nothing.
  void request();
  bool requested() const;
  // Readable from the first request on, and stays readable (nobody reads it): a level a
  // poll, or a PipeWire loop's source, can wait on.
  int wake_fd() const { return fd_; }
  // Waits up to `span`; true when the signal is raised (then at once), false when the time
  // passed without it.
  bool wait_for(std::chrono::nanoseconds span) const;

 private:
  explicit StopSignal(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> raised_{false};
};

using StopFlag = std::shared_ptr<StopSignal>;

}  // namespace venlox::capture_helper
