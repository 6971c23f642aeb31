#pragma once
// Lets `perf record` sample only the timed part of a benchmark, not its set-up. Run the
// benchmark under `perf record -D -1 --control fifo:CTL,ACK` with VENLOX_PERF_CONTROL=CTL,ACK
// in its environment: perf_window_open() and perf_window_close() then switch the sampling on
// and off around the part that is measured. Without the variable both do nothing.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace venlox::bench {

namespace perf_window_detail {

// Sends one command to perf's control fifo and waits for its acknowledgement, so the
// samples start (or stop) before the caller goes on.
inline void send_perf_command(std::string_view command) {
  const char* given = std::getenv("VENLOX_PERF_CONTROL");
  if (!given) return;
  const std::string paths(given);
  const auto comma = paths.find(',');
  if (comma == std::string::npos) return;
  const int control = ::open(paths.substr(0, comma).c_str(), O_WRONLY);
  const int ack = ::open(paths.substr(comma + 1).c_str(), O_RDONLY);
  if (control >= 0 && ::write(control, command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
      ack >= 0) {
    char reply[8];
    (void)::read(ack, reply, sizeof reply);
  }
  if (control >= 0) ::close(control);
  if (ack >= 0) ::close(ack);
}

}  // namespace perf_window_detail

inline void perf_window_open() { perf_window_detail::send_perf_command("enable\n"); }
inline void perf_window_close() { perf_window_detail::send_perf_command("disable\n"); }

}  // namespace venlox::bench
