/*
 * Starts the screen-capture helper process and returns a session joined to it over a private Unix
 * socket. The launch binds the socket, finds the program, forks it with the socket path as an
 * argument, then races three outcomes: the helper exits, it connects, or the time limit runs out.
 * A failure is logged in detail and answered with a short message from the caller. The process id
 * and pidfd pass to a HelperChild, whose destructor kills and reaps a child not yet waited for. A
 * separate task can drain the helper's standard error into a mutex-guarded buffer that explains an
 * early exit.
 */
#include "venlox/engine/screenshare/helper_launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/text/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

constexpr const char* kHelperFile = "venlox-capture-linux";

// Only existence is tested, with symlinks followed. A file without execute permission passes here
// and shows up later as the exec error that spawn_child reports.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::string errno_text(int error) { return fmt::format("{} (os error {})", ::strerror(error), error); }

// Decodes a waitpid status: an exit with code 3 gives "exit status: 3", a kill gives "signal: 9
// (SIGKILL)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The abbreviation comes without its "SIG" prefix and is null for a signal number it does not
    // know.
    const char* name = ::sigabbrev_np(sig);
    return name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status);
}

constexpr const char* kHelperParentVariable = "VENLOX_CAPTURE_PARENT_PID";

// Plain values that release nothing themselves; launch_capture_helper hands both to a HelperChild.
// pidfd stays -1 when the kernel could not open one.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};

// fork and exec with a close-on-exec pipe that carries the exec's errno back, so a file that
// cannot be run is a start failure rather than an early exit. The child dies with us
// (parent-death signal) and keeps no descriptor of ours beyond its three standard ones.
std::expected<Spawned, int> spawn_child(const fs::path& program, const std::vector<std::string>& args,
                                        int stderr_fd) {
  // Both pointer arrays are built before the fork, because a child forked from a threaded process
  // should not allocate. `owned` must not grow once argv points into it: a reallocation would
  // leave the pointers dangling.
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  // The helper compares its parent with this id once it runs, which tells it apart from a
  // subreaper that adopted it when we died before its program started.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    // An inherited entry of the same name is dropped, so the child sees one value and not two.
    if (!std::string_view(*entry).starts_with(kHelperParentVariable + std::string("="))) environment.emplace_back(*entry);
  }
  environment.push_back(fmt::format("{}={}", kHelperParentVariable, parent));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may overwrite errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  // The parent-death signal is not sent for a parent that died before prctl ran. Comparing the
  // parent id afterwards covers that gap.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec, so signals blocked in the forking thread would stay blocked
    // in the helper without this reset.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // dup2 leaves the copy without close-on-exec, so it outlives the exec; with -1 the child keeps
    // our standard error. The range call then marks descriptors from 3 up instead of closing them,
    // because report[1] is still needed if execve fails.
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's writing end has to be closed before this read, or the pipe would never reach its
  // end. A successful exec closes the child's copy and the read returns 0; a failed one delivers a
  // whole int.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The child is already on its way out with 127, so it is reaped here and no HelperChild is ever
  // made for it.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(child_errno);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Spawned{pid, pidfd};
}

// A listening socket at `path`, made 0600 before it listens so that no other user can reach
// it at all.
std::expected<Local::acceptor, boost::system::error_code> bind_private_socket(asio::any_io_executor executor,
                                                                              const fs::path& path) {
  Local::acceptor acceptor(executor);
  boost::system::error_code ec;
  // A path longer than a socket address holds is refused here rather than thrown by the
  // endpoint.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
  acceptor.open(Local(), ec);
  // The acceptor closes its descriptor on an early return, but a socket file that bind created
  // stays on disk. Removing it is left to the caller.
  if (!ec) acceptor.bind(Local::endpoint(path.string()), ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(path.c_str(), 0600) != 0) {
    ec.assign(errno, boost::system::system_category());
    return std::unexpected(ec);
  }
  acceptor.listen(1, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// The first connection whose peer runs as `uid`; others are closed and logged and the wait
// goes on.
asio::awaitable<std::expected<Local::socket, boost::system::error_code>> accept_own_peer(Local::acceptor& acceptor,
                                                                                        uid_t uid,
                                                                                        std::string tag) {
  for (;;) {
    // as_tuple turns an accept failure into a value, so it ends the wait as a returned error and
    // not as an exception.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    // The kernel supplies these credentials for the connected peer; nothing the peer sends can
    // alter them.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == uid)
      co_return std::move(socket);
    core::diag_logf("{} refused a helper connection from uid {} (pid {})", tag, peer.uid, peer.pid);
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Gathers the candidates without judging them: an empty variable or a missing file is sorted out
// in locate_capture_helper_in. If the executable's link cannot be read, exe_dir stays unset.
HelperSearch current_helper_search() {
  HelperSearch search;
  if (const char* env = std::getenv("VENLOX_CAPTURE_BIN")) search.env_value = env;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) search.exe_dir = exe.parent_path();
#ifdef VENLOX_DEV_CAPTURE_HELPER
  search.dev_helper = fs::path(VENLOX_DEV_CAPTURE_HELPER);
#endif
  return search;
}

// The environment's path wins, then the file beside the program, then the development build. A
// path that does not exist falls through to the next candidate and is not an error by itself.
std::expected<fs::path, std::string> locate_capture_helper_in(const HelperSearch& search) {
  if (search.env_value && !search.env_value->empty() && metadata_readable(*search.env_value))
    return fs::path(*search.env_value);
  if (search.exe_dir && metadata_readable(*search.exe_dir / kHelperFile)) return *search.exe_dir / kHelperFile;
  if (search.dev_helper && metadata_readable(*search.dev_helper)) return *search.dev_helper;
  return std::unexpected(fmt::format(
      "capture helper binary not found: no {} beside the program; set VENLOX_CAPTURE_BIN to its path or build the "
      "helper from source",
      kHelperFile));
}

std::expected<fs::path, std::string> locate_capture_helper() { return locate_capture_helper_in(current_helper_search()); }

HelperChild::~HelperChild() {
  // After a reap the number may belong to another process, so the signal is sent only while
  // reaped_ is false.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// A pidfd becomes readable when its process ends, so the coroutine suspends until then and the
// waitpid below collects the status.
asio::awaitable<std::string> HelperChild::wait_exit() {
  int status = 0;
  if (!reaped_ && pidfd_ >= 0) {
    // The stream descriptor closes what it holds, so it gets a duplicate and pidfd_ stays open for
    // the destructor.
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, ::dup(pidfd_));
    auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // A failed or cancelled wait leaves the child unreaped, so the destructor or kill_and_wait can
    // still end it.
    if (ec) co_return std::string("wait failed: ") + ec.message();
  }
  // Looked at again because another waiter may have reaped the child while this one was suspended.
  if (!reaped_) {
    if (::waitpid(pid_, &status, 0) == pid_) reaped_ = true;
  }
  co_return exit_status_text(status);
}

asio::awaitable<void> HelperChild::kill_and_wait() {
  if (reaped_) co_return;
  ::kill(pid_, SIGKILL);
  auto waiting = wait_exit();
  co_await std::move(waiting);
}

// Appends under the mutex and trims the front, so the newest output survives. With a limit of 10,
// "aaaa\nbbbb\ncccc\n" has 15 bytes; the cut starts at 5, the next newline is at 9, and "cccc\n"
// remains.
void append_stderr_line(HelperStderr& buffer, std::string_view line) {
  std::lock_guard guard(buffer.mutex);
  buffer.text.append(line);
  buffer.text.push_back('\n');
  if (buffer.text.size() <= kHelperStderrKeep) return;
  // Cut at a line start inside the kept tail; a single line longer than the limit is cut at
  // a character boundary.
  std::size_t cut = buffer.text.size() - kHelperStderrKeep;
  const std::size_t next_line = buffer.text.find('\n', cut);
  // The text ends in the newline just added, so a hit on that last byte means no further line
  // starts inside the tail.
  if (next_line != std::string::npos && next_line + 1 < buffer.text.size()) {
    cut = next_line + 1;
  } else {
    cut = buffer.text.size() - text::utf8_suffix(buffer.text, kHelperStderrKeep).size();
  }
  buffer.text.erase(0, cut);
}

// Splits the pipe's bytes into lines, each logged and kept. `pending` carries an unfinished line
// from one read to the next; the first line that is not valid UTF-8 ends the reader.
asio::awaitable<void> read_helper_stderr(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                         std::shared_ptr<HelperStderr> buffer, std::string tag) {
  std::array<char, 8192> chunk{};
  std::string pending;
  auto take_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) return false;
    core::diag_logf("{} {}", tag, line);
    append_stderr_line(*buffer, line);
    return true;
  };
  for (;;) {
    auto [ec, got] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::interrupted) continue;
    if (ec || got == 0) break;
    pending.append(chunk.data(), got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take_line(std::string_view(pending).substr(start, end - start))) co_return;
    }
    // `start` is now just past the last complete line, so only the unfinished rest stays.
    pending.erase(0, start);
    // A line that never ends is kept only as far as the buffer would keep it.
    if (pending.size() > kHelperStderrKeep) pending.erase(0, pending.size() - kHelperStderrKeep);
  }
  // Output that ends without a newline still counts as a line.
  if (!pending.empty()) take_line(pending);
}

// Picks the last line of the output: "loading\ndenied\n" trims to "loading\ndenied" and gives
// with_output followed by "denied". Output of nothing but white space gives `silent`.
std::string helper_exit_message(std::string_view written, const std::string& with_output, const std::string& silent) {
  const std::string_view trimmed = text::trim_unicode_white_space(written);
  if (trimmed.empty()) return silent;
  const std::size_t last_break = trimmed.rfind('\n');
  std::string_view line = last_break == std::string_view::npos ? trimmed : trimmed.substr(last_break + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return with_output + std::string(line);
}

HelperMessages screen_share_helper_messages() {
  return {
      .channel = "Could not set up the screen-capture channel. Please try again.",
      .not_found = "Screen-capture helper not found. Reinstall Venlox or rebuild the capture helper.",
      .start = "Could not launch the screen-capture helper. Please try again.",
      .exited = "Screen capture could not start (helper exited). Check screen-capture permission and try again.",
      .connect = "Screen-capture helper failed to connect. Please try again.",
  };
}

// An unset or empty TMPDIR means /tmp. Prefix "cap", process 42 and a clock reading of 5 ns give
// "/tmp/cap-42-5.sock"; the clock part tells apart several launches by one process.
fs::path helper_socket_path(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return dir / fmt::format("{}-{}-{}.sock", prefix, ::getpid(), ns < 0 ? 0 : ns);
}

asio::awaitable<std::expected<HelperSession, LaunchFailure>> launch_capture_helper(HelperLaunch launch) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& tag = launch.log_tag;
  auto fail = [&](const std::string& message) { return std::unexpected(LaunchFailure{message}); };
  auto executor = co_await asio::this_coro::executor;

  const fs::path path = helper_socket_path(launch.socket_prefix);
  // bind fails if the name already exists, so a leftover file has to go first.
  remove_quietly(path);
  auto bound = bind_private_socket(executor, path);
  if (!bound) {
    core::diag_logf("{} bind unix socket: {}", tag, bound.error().message());
    remove_quietly(path);
    co_return fail(launch.messages.channel);
  }
  Local::acceptor acceptor = std::move(*bound);

  auto located = launch.locate ? launch.locate() : locate_capture_helper();
  if (!located) {
    core::diag_logf("{} locate helper: {}", tag, located.error());
    remove_quietly(path);
    co_return fail(launch.messages.not_found);
  }
  core::diag_logf("{} spawning helper {} on socket {}", tag, located->string(), path.string());

  std::vector<std::string> args{"--socket", path.string()};
  args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
  // A piped standard error: both ends close-on-exec, the writing end becomes the child's 2.
  int err_pipe[2] = {-1, -1};
  // Losing the pipe does not stop the launch: both ends become -1, the child keeps our standard
  // error, and an early exit gets the general message.
  if (launch.stderr_pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) err_pipe[0] = err_pipe[1] = -1;
  auto spawned = spawn_child(*located, args, err_pipe[1]);
  // With our copy of the writing end open, the reader would never see the end of the output.
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  std::shared_ptr<HelperStderr> written;
  core::TaskHandle stderr_reader;
  if (err_pipe[0] >= 0) {
    if (!spawned) {
      ::close(err_pipe[0]);
    } else {
      written = std::make_shared<HelperStderr>();
      auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, err_pipe[0]);
      stderr_reader = core::spawn_task(executor, [pipe, written, tag = launch.stderr_pipe->log_tag] {
        return read_helper_stderr(pipe, written, tag);
      });
    }
  }
  if (!spawned) {
    core::diag_logf("{} spawn {}: {}", tag, located->string(), errno_text(spawned.error()));
    remove_quietly(path);
    co_return fail(launch.messages.start);
  }
  // From here on a failed return drops this reference, and the destructor kills and reaps the
  // helper if it is still running.
  auto child = std::make_shared<HelperChild>(spawned->pid, spawned->pidfd);

  asio::steady_timer limit(executor, launch.connect_limit);
  auto exited = child->wait_exit();
  auto accepted = accept_own_peer(acceptor, launch.peer_uid.value_or(::getuid()), tag);
  auto timed_out = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish decides and the others are cancelled. The index follows the operand order:
  // 0 for exit, 1 for accept, 2 for the timer.
  auto first_call = std::move(exited) || std::move(accepted) || std::move(timed_out);
  auto first_call_joined = core::await_join(std::move(first_call));
  auto first = co_await std::move(first_call_joined);
  if (first.index() == 0) {
    core::diag_logf("{} helper exited before connecting: {}", tag, std::get<0>(first));
    remove_quietly(path);
    if (!written) co_return fail(launch.messages.exited);
    // The reader is given a short while to drain the pipe; a grandchild holding it open
    // must not hold up the answer.
    const auto give_up = std::chrono::steady_clock::now() + launch.stderr_pipe->drain_limit;
    asio::steady_timer tick(executor);
    while (!stderr_reader.is_finished() && std::chrono::steady_clock::now() < give_up) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string text;
    {
      // The reader may still be appending if the drain limit ran out first, so the text is copied
      // under the lock.
      std::lock_guard guard(written->mutex);
      text = written->text;
    }
    co_return fail(helper_exit_message(text, launch.stderr_pipe->with_output, launch.messages.exited));
  }
  if (first.index() == 2) {
    core::diag_logf("{} accept: no connection within {} ms", tag, launch.connect_limit.count());
    remove_quietly(path);
    co_return fail(launch.messages.connect);
  }
  auto& connection = std::get<1>(first);
  // Index 1 only says that the accept finished; it may have finished with an error.
  if (!connection) {
    core::diag_logf("{} accept: {}", tag, connection.error().message());
    remove_quietly(path);
    co_return fail(launch.messages.connect);
  }
  core::diag_logf("{} helper connected", tag);
  // A connected socket no longer needs its name in the file system, so file and acceptor both go.
  remove_quietly(path);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Reader and writer share ownership of the one socket, so it stays open until both have let go.
  auto socket = std::make_shared<HelperSocket>(std::move(*connection));
  co_return HelperSession{.child = std::move(child), .reader = socket, .writer = std::make_unique<HelperWriter>(socket)};
}

}  // namespace venlox::engine::screenshare
