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
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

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
