#pragma once
// A test parent for the built capture helper: it listens on a private socket, starts the
// helper with the arguments and environment a test gives, accepts its one connection, reads
// and writes capture messages on it, and collects the helper's exit status and standard error.
#include "venlox/capture/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace venlox::capture_helper::testing {

// The helper program the build made beside these tests.
std::string helper_program();

// A copy of this process's environment with `changes` applied (an empty value removes the
// variable).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

// How the helper is started: as this process's child; by a child of the test that then
// waits, so that the test can kill the helper's parent while the helper runs on; or by a
// child of the test that ends at once, the helper's program being started only once it has
// been handed to another parent. The two last ones are the same two started inside a child
// of the test that is a subreaper, as a session manager is: an orphaned helper is adopted by
// that child instead of init. The launcher always passes its own id to the helper, as the
// desktop program does.
enum class Launch { Direct, ThroughIntermediate, AfterParentDied, UnderSubreaper, UnderSubreaperAfterParentDied };

class HelperParent {
 public:
  HelperParent(std::vector<std::string> args, std::vector<std::string> environment, Launch launch = Launch::Direct);
  ~HelperParent();

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  // The process that started the helper: the helper itself without an intermediate.
  pid_t parent_pid() const { return intermediate_pid_ > 0 ? intermediate_pid_ : pid_; }
  // Kills the process that started the helper (SIGKILL) and reaps it; false when it could
  // not be signalled or reaped. Reaped here so that nothing later signals its old id.
  bool kill_parent();
  // With a launch after the parent died: the parent the helper had when its program started.
  pid_t adopted_by() const { return adopted_by_; }
  // Whether a helper that is not this process's child has ended within `limit`.
  bool gone_within(std::chrono::milliseconds limit) const;

  // Waits for the helper's connection; false when none came within `limit`.
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // One message, the end of the stream, an error, or DeadlinePassed after `limit`.
  capture::TimedReadResult read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool write(const capture::Bytes& bytes);
  void close_connection();

  // The helper's exit status once it has ended (-1 for a signal), or none within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::optional<boost::asio::local::stream_protocol::socket> connection_;
  std::filesystem::path dir_;
  std::string socket_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  pid_t intermediate_pid_ = -1;
  pid_t subreaper_pid_ = -1;
  bool intermediate_reaped_ = false;
  pid_t adopted_by_ = -1;
  Launch launch_ = Launch::Direct;
  std::optional<int> status_;
};

// The message inside a read result, or a test failure naming what came instead.
const capture::CaptureMsg* message_of(const capture::TimedReadResult& result);

}  // namespace venlox::capture_helper::testing
