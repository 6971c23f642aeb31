#pragma once
// Starting a capture helper: finding its executable, a private Unix socket for it (mode 0600
// before it listens, only a peer of our own user accepted), the child process on that
// socket, and the wait for the helper to connect back, bounded so that a helper that
// neither connects nor exits cannot hang its start. Every failure comes back as one of the
// launch's five user messages after its log line; nothing of a failed launch stays behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "venlox/engine/screenshare/share_state.hpp"

namespace venlox::engine::screenshare {

// Where the helper may be: the variable's file, the running executable's folder, and in a
// development build the build tree's own helper. Nothing below the working folder is
// looked at: a file planted there would be run.
struct HelperSearch {
  std::optional<std::string> env_value;  // VENLOX_CAPTURE_BIN
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> dev_helper;
};
HelperSearch current_helper_search();
std::expected<std::filesystem::path, std::string> locate_capture_helper_in(const HelperSearch& search);
std::expected<std::filesystem::path, std::string> locate_capture_helper();

// A started helper process. Released without a stop, it is killed and reaped.
class HelperChild {
 public:
  HelperChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~HelperChild();
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  pid_t pid() const { return pid_; }
  // Returns once the process has exited, with its status as text ("exit status: 1",
  // "signal: 9 (SIGKILL)"); the process is reaped.
  boost::asio::awaitable<std::string> wait_exit();
  // SIGKILL, then the wait; failures of either pass silently.
  boost::asio::awaitable<void> kill_and_wait();

 private:
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

struct HelperMessages {
  std::string channel;
  std::string not_found;
  std::string start;
  std::string exited;
  std::string connect;
};

// What a helper wrote on its standard error, for the message of a helper that ends before it
// connects. Only the last line is ever read, so only the newest 64 KiB are kept.
struct HelperStderr {
  std::mutex mutex;
  std::string text;
};
inline constexpr std::size_t kHelperStderrKeep = 64 * 1024;
// Appends the line and a line feed, dropping the oldest whole lines beyond the limit.
void append_stderr_line(HelperStderr& buffer, std::string_view line);
// Copies the pipe's lines into the log ("<tag> <line>") and the buffer until the pipe ends, a
// read fails or a line is not UTF-8.
boost::asio::awaitable<void> read_helper_stderr(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe,
                                                std::shared_ptr<HelperStderr> buffer, std::string tag);
// The message of a helper that ended before connecting: `with_output` and the last line of
// what it wrote (trimmed as a whole), or `silent` when it wrote nothing but white space.
std::string helper_exit_message(std::string_view written, const std::string& with_output, const std::string& silent);

// A helper whose standard error is piped to us rather than inherited.
struct HelperStderrPipe {
  std::string log_tag;            // "[camera-helper]"
  std::string with_output;        // "Camera capture failed: "
  // How long an early exit waits for the reader to drain the pipe (a child of the helper
  // may hold it open).
  std::chrono::milliseconds drain_limit{500};
};

struct HelperLaunch {
  std::string socket_prefix;  // "venlox-capture"
  std::string log_tag;        // "[screenshare]"
  std::vector<std::string> extra_args;
  HelperMessages messages;
  // The helper's executable; `locate_capture_helper` unless a test gives another.
  std::function<std::expected<std::filesystem::path, std::string>()> locate;
  // How long the helper has to connect.
  std::chrono::milliseconds connect_limit{30000};
  // The user a connecting peer must run as (ours unless a test says otherwise).
  std::optional<uid_t> peer_uid;
  std::optional<HelperStderrPipe> stderr_pipe;
};

HelperMessages screen_share_helper_messages();

struct HelperSession {
  std::shared_ptr<HelperChild> child;
  // Both directions of the one connection: the reader keeps the socket, the writer shuts its
  // sending side when released.
  std::shared_ptr<HelperSocket> reader;
  std::unique_ptr<HelperWriter> writer;
};

struct LaunchFailure {
  std::string message;  // one of the launch's five messages
};

// "<tmp>/<prefix>-<pid>-<unix ns>.sock" with <tmp> from TMPDIR, else /tmp.
std::filesystem::path helper_socket_path(const std::string& prefix);

boost::asio::awaitable<std::expected<HelperSession, LaunchFailure>> launch_capture_helper(HelperLaunch launch);

}  // namespace venlox::engine::screenshare
