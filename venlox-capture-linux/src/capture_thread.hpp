#pragma once
// The frame around every capture thread's body: its entry and exit lines, and a failure —
// returned or thrown — logged and sent to the parent as an `Error` before the thread ends, so
// that nothing escapes a plain thread and takes the whole helper down without a word.
#include "frame_channel.hpp"
#include "stop_signal.hpp"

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

// A running capture thread and the signal that stops it. When the owner goes, the signal is
// raised and the thread joined: every capture loop waits on the signal, so it ends at once,
// and nothing of a capture (a device, a PipeWire stream, an X connection) outlives its session.
// A thread blocked in `FrameSender::send` is woken by closing the channel's receiver first.
class CaptureThread {
 public:
  CaptureThread(std::thread thread, StopFlag stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
  CaptureThread(CaptureThread&&) noexcept = default;
  // The thread this one owned is ended first.
  CaptureThread& operator=(CaptureThread&& other) noexcept {
    if (this != &other) {
      end();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  ~CaptureThread() { end(); }

 private:
  void end() {
    if (stop_) stop_->request();
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  StopFlag stop_;
};

// Starts a named plain thread owned by the result; the operating system's description when
// it cannot. The kernel keeps 15 bytes of a thread's name, so the longer names are cut there.
template <class Body>
std::expected<CaptureThread, std::string> start_capture_thread(const char* name, StopFlag stop, Body body) {
  try {
    std::thread thread([name, body = std::move(body)]() mutable {
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      body();
    });
    return CaptureThread(std::move(thread), std::move(stop));
  } catch (const std::system_error& failed) {
    return std::unexpected(std::string(failed.code().message()));
  }
}

}  // namespace venlox::capture_helper
