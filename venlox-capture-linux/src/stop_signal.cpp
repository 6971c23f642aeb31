/*
 * Holds a stop request twice: as an atomic flag for cheap checks between steps, and as an eventfd
 * for waits. request() sets the flag before it writes the descriptor, so a thread woken through
 * the descriptor finds the flag set as well. wait_for() polls without reading, so a single request
 * ends waits already begun and those begun later.
 */
#include "stop_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace venlox::capture_helper {

std::expected<std::shared_ptr<StopSignal>, std::string> StopSignal::make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::shared_ptr<StopSignal>(new StopSignal(fd));
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::request() {
  raised_.store(true);
  const std::uint64_t one = 1;
  // The counter only grows; a full counter (never reached by a handful of requests) is
  // readable already, so a failed write loses nothing.
  ssize_t written;
  do {
    written = ::write(fd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

bool StopSignal::requested() const { return raised_.load(); }

bool StopSignal::wait_for(std::chrono::nanoseconds span) const {
  // Fixed once, so a wait resumed after EINTR lasts just for the time still left.
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return requested();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return requested();
  }
}

}  // namespace venlox::capture_helper
