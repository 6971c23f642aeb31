#pragma once
// The frame around every capture thread's body: its entry and exit lines, and a failure —
// returned or thrown — logged and sent to the parent as an `Error` before the thread ends, so
// that nothing escapes a plain thread and takes the whole helper down without a word.
#include "frame_channel.hpp"

#include <sys/prctl.h>

#include <expected>
#include <functional>
#include <system_error>
#include <thread>
#include <string>
#include <string_view>

namespace venlox::capture_helper {

struct CaptureThreadTexts {
  std::string_view log_prefix;    // e.g. "[capture/cam]"
  std::string_view entered;       // the line logged first
  std::string_view exiting;       // the line logged last
  std::string_view error_prefix;  // put before the failure in the Error, e.g. "camera: "
};

using CaptureBody = std::function<std::expected<void, std::string>()>;

void run_capture_thread(const CaptureThreadTexts& texts, FrameSender& sender, const CaptureBody& body);

// Starts a named plain thread; the operating system's description when it cannot. The kernel
// keeps 15 bytes of a thread's name, so the longer names are cut there.
template <class Body>
std::expected<std::thread, std::string> start_thread(const char* name, Body body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      body();
    });
  } catch (const std::system_error& failed) {
    return std::unexpected(std::string(failed.code().message()));
  }
}

}  // namespace venlox::capture_helper
