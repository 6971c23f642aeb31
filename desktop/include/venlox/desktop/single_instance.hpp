#pragma once
// One desktop program per user, executable and data directory. The first launch holds
// an exclusive lock on "venlox-<key>.lock" in the runtime folder and listens on
// "venlox-<key>.sock"; a later launch hands its arguments over that socket and ends.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "venlox/core/files.hpp"

namespace venlox::desktop {

// The launch channel: lists of arguments from later launches, one list per launch.
class LaunchChannel {
 public:
  void send(std::vector<std::string> args);
  // Waits for the next list; nullopt once the channel is closed and drained.
  std::optional<std::vector<std::string>> receive();
  // The receiving end is gone: the listener stops at its next delivery.
  void close_receiver();
  bool receiver_open();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::vector<std::string>> queue_;
  bool receiver_open_ = true;
};

struct InstanceGuard {
  InstanceGuard() = default;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  // Stops and joins the listener, as release_instance_guard does.
  ~InstanceGuard();

  std::filesystem::path socket_path;
  std::mutex receiver_lock;
  std::shared_ptr<LaunchChannel> receiver;  // taken out once by the setup hook
  core::UniqueFd lock_file;
  // The listener thread "venlox-instance" and the event it watches beside its socket: a
  // write there ends it wherever it waits (for a launch, or for a launch's bytes).
  core::UniqueFd listener_stop;
  std::thread listener;

  // Takes the receiving end (once).
  std::shared_ptr<LaunchChannel> take_receiver();
};

// Removes the socket file, drops the receiving end, stops and joins the listener and closes
// the lock file.
void release_instance_guard(InstanceGuard& guard);

// What the key and the folders are made of; taken from the process by default.
struct InstanceEnvironment {
  std::optional<std::filesystem::path> executable;  // none: no guard at all
  unsigned uid = 0;
  std::filesystem::path data_dir;
  std::filesystem::path runtime_dir;
};
InstanceEnvironment current_instance_environment();

struct NoGuard {};
struct Forwarded {};
using InstanceOutcome = std::variant<std::unique_ptr<InstanceGuard>, NoGuard, Forwarded>;

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over the domain label, the
// executable path, the user id and the data directory.
std::string instance_key(const std::filesystem::path& executable, unsigned uid, const std::filesystem::path& data_dir);

// XDG_RUNTIME_DIR when it is absolute and names a folder private to this user (not a link,
// owned by `uid`, nothing for group or others). Otherwise a folder private to this user
// below TMPDIR (or /tmp): "venlox-<uid>", created 0700 and refused on the same terms, so
// that no other local user can take the lock or the socket. nullopt when no safe folder
// can be had.
std::optional<std::filesystem::path> instance_runtime_dir(unsigned uid);

std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir, const std::string& key);

// The first-launch / later-launch decision (args: the arguments after the program name).
InstanceOutcome acquire_single_instance(const InstanceEnvironment& env, const std::vector<std::string>& args);
InstanceOutcome acquire_single_instance(int argc, char** argv);

// A later launch's hand-over: up to 40 connection attempts 25 ms apart.
std::expected<void, std::error_code> forward_arguments(const std::filesystem::path& socket_path,
                                                       const std::vector<std::string>& args);

// Splits a received payload at zero bytes (empty pieces kept; no bytes: empty list).
std::vector<std::string> split_launch_payload(std::string_view bytes);

// What the listener does after accept() failed with `error`: try again at once (a
// connection that went away, a signal), wait a little (no descriptors or memory left), or
// stop (the listening socket is broken and will never accept again).
enum class AcceptFailure { Retry, Pause, Stop };
AcceptFailure after_accept_failure(int error);

}  // namespace venlox::desktop
