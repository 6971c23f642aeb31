#include "capture_thread.hpp"

#include "log.hpp"

#include <exception>

namespace venlox::capture_helper {

namespace {

// An exception (an allocation refused, a library that throws) is one more way the capture
// can fail; it takes the same path as a failure the body returns.
std::expected<void, std::string> run_caught(const CaptureBody& body) {
  try {
    return body();
  } catch (const std::exception& failed) {
    return std::unexpected(fmt::format("unexpected failure: {}", failed.what()));
  } catch (...) {
    return std::unexpected(std::string("unexpected failure"));
  }
}

}  // namespace

void run_capture_thread(const CaptureThreadTexts& texts, FrameSender& sender, const CaptureBody& body) {
  log_line("{} {}", texts.log_prefix, texts.entered);
  if (auto captured = run_caught(body); !captured) {
    try {
      log_line("{} error: {}", texts.log_prefix, captured.error());
      sender.send(capture::Error{std::string(texts.error_prefix) + captured.error()});
    } catch (const std::exception&) {
      // Out of memory even for the report: the thread still ends, and the session with it.
    }
  }
  log_line("{} {}", texts.log_prefix, texts.exiting);
}

}  // namespace venlox::capture_helper
