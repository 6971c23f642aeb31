#include "venlox/core/terminal/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "venlox/core/io_error_texts.hpp"
#include "venlox/text/utf8.hpp"

extern char** environ;

namespace venlox::core::terminal {

namespace {

std::error_code os_error(int number) { return {number, std::generic_category()}; }

// A variable of this process's environment that is set, UTF-8 and not empty.
std::optional<std::string> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!venlox::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// openpty's failure names the error as well as describing it.
CoreError openpty_error(int number) {
  const char* name = strerrorname_np(number);
  return CoreError::message(std::string("PTY error: ") + (name != nullptr ? name : "unknown") + ": " +
                            std::strerror(number));
}

void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Closes every descriptor from `first` to `last`: close_range where the kernel has it, else
// one close per number up to the open-file limit worked out before the fork.
void close_descriptors(unsigned first, unsigned last, unsigned limit) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// Reports the child's failure through the error pipe and ends the child. Only
// async-signal-safe calls from here to exec.
[[noreturn]] void child_failed(int report) {
  const int number = errno;
  (void)!::write(report, &number, sizeof number);
  ::_exit(127);
}

[[noreturn]] void run_child(int slave, int report, unsigned fd_limit, const char* program, char* const* argv,
                            char* const* envp, const char* working_dir) {
  // Whatever the calling thread blocked and whatever a library set to be ignored, the shell
  // starts as a shell started from a login would: an inherited ignored SIGPIPE prints
  // "Broken pipe" in cut-short pipelines, an inherited blocked SIGINT makes Ctrl+C do nothing.
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_failed(report);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &default_action, nullptr);  // numbers the kernel does not have fail harmlessly
  }
  if (::setsid() < 0) child_failed(report);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) child_failed(report);
  }
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_failed(report);
  if (slave > 2) ::close(slave);
  // Nothing above 2 reaches the shell: a descriptor some library opened without
  // close-on-exec (a socket, the database) would otherwise live on in every program the
  // user starts. The error pipe stays until the exec closes it.
  const unsigned kept = static_cast<unsigned>(report);
  close_descriptors(3, kept - 1, fd_limit);
  close_descriptors(kept + 1, ~0U, fd_limit);
  if (working_dir != nullptr && ::chdir(working_dir) != 0) child_failed(report);
  ::execve(program, argv, envp);
  child_failed(report);
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ShellLaunch shell_launch_from_environment() {
  ShellLaunch launch;
  launch.program = usable_variable("SHELL").value_or("/bin/bash");
  launch.arguments = {launch.program, "-l"};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TERM=", 5) == 0) continue;
    launch.environment.emplace_back(*entry);
  }
  launch.environment.emplace_back("TERM=xterm-256color");
  if (auto home = usable_variable("HOME")) launch.working_dir = std::filesystem::path(*home);
  return launch;
}

CoreResult<StartedShell> start_shell(const ShellLaunch& launch, std::uint16_t rows, std::uint16_t cols) {
  int master_fd = -1;
  int slave_fd = -1;
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) return std::unexpected(openpty_error(errno));
  UniqueFd master(master_fd);
  UniqueFd slave(slave_fd);
  // Another thread's fork must not carry either end into its child.
  set_close_on_exec(master.get());
  set_close_on_exec(slave.get());

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return std::unexpected(pty_error(os_error(errno)));
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);

  // Everything the child needs exists before the fork.
  std::vector<std::string> arguments = launch.arguments;
  std::vector<std::string> environment = launch.environment;
  auto argv = c_strings(arguments);
  auto envp = c_strings(environment);
  const std::string working_dir = launch.working_dir ? launch.working_dir->string() : std::string();
  struct rlimit files {};
  const unsigned fd_limit =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? static_cast<unsigned>(files.rlim_cur) : 65536;

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(pty_error(os_error(errno)));
  if (pid == 0) {
    run_child(slave.get(), report_write.get(), fd_limit, launch.program.c_str(), argv.data(), envp.data(),
              launch.working_dir ? working_dir.c_str() : nullptr);
  }
  slave.reset();
  report_write.reset();
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(pty_error(os_error(child_errno)));
  }
  return StartedShell{.pid = pid, .master = std::move(master)};
}

CoreResult<void> TerminalWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(CoreError::message("PTY error: failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(pty_error(os_error(errno)));
    // The shell is not reading its input: wait for room, or for the terminal to close.
    pollfd watch[2] = {{.fd = fd_.get(), .events = POLLOUT, .revents = 0}, {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watch, 2, -1) < 0 && errno != EINTR) return std::unexpected(pty_error(os_error(errno)));
    if (watch[1].revents != 0) return {};  // closed meanwhile: the rest goes nowhere, as after a close
  }
  return {};
}

bool WriteQueue::enqueue(std::vector<std::uint8_t> bytes, Done done) {
  std::lock_guard guard(mutex_);
  entries_.push_back({std::move(bytes), std::move(done)});
  if (draining_) return false;
  draining_ = true;
  return true;
}

void WriteQueue::drain() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard guard(mutex_);
      if (entries_.empty()) {
        draining_ = false;
        return;
      }
      entry = std::move(entries_.front());
      entries_.pop_front();
    }
    entry.done(writer_->write_all(entry.bytes));
  }
}

TerminalSession::~TerminalSession() { end_terminal_session(*this); }

void end_terminal_session(TerminalSession& session) {
  if (session.flow) close_flow(*session.flow);
  if (session.stop) {
    const std::uint64_t one = 1;
    (void)!::write(session.stop.get(), &one, sizeof one);
  }
  if (session.child > 0) {
    ::kill(session.child, SIGKILL);
    int status = 0;
    while (::waitpid(session.child, &status, 0) < 0 && errno == EINTR) {
    }
    session.child = -1;
  }
  session.master.reset();
  session.writes.reset();
  session.stop.reset();
  session.flow.reset();
  session.output.reset();
}

CoreResult<void> set_window_size(int master, std::uint16_t rows, std::uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(pty_error(os_error(errno)));
  return {};
}

}  // namespace venlox::core::terminal
