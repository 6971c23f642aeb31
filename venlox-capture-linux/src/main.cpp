// venlox-capture-linux: the capture helper that the desktop program starts for every screen
// share and camera session. It connects once to the parent's socket and streams capture
// messages until the parent closes it. Exit status: 0 for a normal end (and --help,
// --version), 1 for an error, 2 for a refused command line.
#include "command_line.hpp"
#include "helper_error.hpp"
#include "log.hpp"
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace {

using namespace venlox::capture_helper;

// Standard input, output and error always lead somewhere, so nothing the helper opens later
// takes their numbers.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

void write_all(int fd, const std::string& text) {
  if (fd == STDERR_FILENO) {
    log_text(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The parent's process id, as the launcher wrote it into VENLOX_CAPTURE_PARENT_PID; none when it
// is missing or not a positive decimal number.
std::optional<pid_t> passed_parent() {
  const char* text = std::getenv("VENLOX_CAPTURE_PARENT_PID");
  if (!text || !*text) return std::nullopt;
  long value = 0;
  for (const char* at = text; *at; ++at) {
    if (*at < '0' || *at > '9' || value > 4'194'304) return std::nullopt;
    value = value * 10 + (*at - '0');
  }
  if (value <= 1) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The kernel ends the helper when the parent thread that started it goes away. A parent that
// is gone before the request was made sends no signal, and the orphan has been handed to init
// or to a subreaper (a session manager, systemd --user), whose id tells nothing by itself. So
// the parent is compared, after the request, with the one that started us: the id the
// launcher passed, else the parent read before the request (which covers a death between the
// start of the program and the request, though not one before the program started). A
// difference, or init as the parent, means the helper was already orphaned, and it ends as the
// signal would have ended it.
void die_with_parent() {
  const pid_t first_seen = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t starter = passed_parent().value_or(first_seen);
  const pid_t now = ::getppid();
  if (now != 1 && now == starter) return;
  ::raise(SIGTERM);
  std::_Exit(1);  // SIGTERM ignored by whoever started us
}

std::expected<void, HelperError> run(const Args& args) {
  try {
    boost::asio::io_context runtime(1);
    venlox::capture::CaptureLimits limits{args.max_fps, 0};
    auto session = run_async(args.socket, args.mode, args.audio, limits);
    auto result = boost::asio::co_spawn(runtime, std::move(session), boost::asio::use_future);
    runtime.run();
    return result.get();
  } catch (const std::exception& failed) {
    return std::unexpected(helper_error("asynchronous runtime", failed.what()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  die_with_parent();
  ensure_standard_descriptors();
  // A write to a socket whose peer has gone fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_command_line(argc, argv);
  if (auto* done = std::get_if<ParseExit>(&parsed)) {
    if (!done->out.empty()) write_all(STDOUT_FILENO, done->out);
    if (!done->err.empty()) write_all(STDERR_FILENO, done->err);
    return done->status;
  }
  auto result = run(std::get<Args>(parsed));
  if (!result) {
    log_text(error_report(result.error()));
    return 1;
  }
  return 0;
}
