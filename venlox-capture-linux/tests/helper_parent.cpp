/*
 * Starts the built helper as a real process and plays the parent's side of its socket. The
 * constructor makes a temporary directory, listens there, and forks the helper either directly or
 * through an intermediate process, with or without a subreaper above it, so tests can see what
 * happens when the starter dies. After that, accept must succeed before read or write is used,
 * since both work on the connection it stores. The process ids and the record of what has been
 * collected are shared by kill_parent, wait and the destructor, which ends what is left and
 * removes the directory.
 */
#include "helper_parent.hpp"

#include "condition_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace venlox::capture_helper::testing {

namespace asio = boost::asio;

std::string helper_program() { return VENLOX_CAPTURE_HELPER_PROGRAM; }

// Copies this process's environment with the changes applied: a name in changes loses its
// inherited entry and is added back only if its new value is not empty. So {"A", "1"} leaves one
// A=1 at the end, and an empty value unsets A.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

namespace {
// Whether process `pid` has ended (gone, or a zombie nobody has collected yet).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name in parentheses may itself hold spaces or ')', so the last ')' is the one to
  // look for; the state letter comes two characters on. In "12 (a) b) Z 1" that gives Z.
  auto after_name = line.rfind(')');
  return after_name == std::string::npos || line.substr(after_name + 2, 1) == "Z";
}
}  // namespace

namespace {
bool parent_died_first(Launch launch) {
  return launch == Launch::AfterParentDied || launch == Launch::UnderSubreaperAfterParentDied;
}

bool under_subreaper(Launch launch) {
  return launch == Launch::UnderSubreaper || launch == Launch::UnderSubreaperAfterParentDied;
}

// "NAME=<pid>" without the allocator, for the child of a fork.
void write_pid_entry(char* out, std::size_t room, const char* name, pid_t pid) {
  std::size_t at = 0;
  for (const char* c = name; *c && at + 1 < room; ++c) out[at++] = *c;
  if (at + 1 < room) out[at++] = '=';
  // Digits come out lowest first and are then copied backwards: 407 is stored as 7, 0, 4. Testing
  // count == 0 gives zero its one digit.
  char digits[16];
  int count = 0;
  for (auto value = static_cast<unsigned long>(pid); count == 0 || value > 0; value /= 10) digits[count++] = char('0' + value % 10);
  while (count > 0 && at + 1 < room) out[at++] = digits[--count];
  out[at] = '\0';
}

// What the intermediate reports, in one write so that it cannot interleave with another.
struct StartedPids {
  pid_t intermediate = -1;
  pid_t helper = -1;
};
}  // namespace

HelperParent::HelperParent(std::vector<std::string> args, std::vector<std::string> environment, Launch launch)
    : launch_(launch) {
  char pattern[] = "/tmp/venlox-capture-test-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  socket_path_ = (dir_ / "parent.sock").string();
  stderr_path_ = dir_ / "helper.stderr";
  // Listening starts before any fork, so the helper can connect as soon as it runs and wait in the
  // queue until accept is called.
  acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(socket_path_));
  for (auto& a : args)
    if (a == "{socket}") a = socket_path_;
  std::vector<char*> argv;
  std::string program = helper_program();
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The starter's id is written in the child of the fork, into room kept here.
  std::vector<char*> envp;
  for (auto& e : environment)
    if (!e.starts_with("VENLOX_CAPTURE_PARENT_PID=")) envp.push_back(e.data());
  std::array<char, 64> parent_entry{};
  envp.push_back(parent_entry.data());
  envp.push_back(nullptr);
  int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out = ::open((dir_ / "helper.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};
  if (launch != Launch::Direct && ::pipe2(report, O_CLOEXEC) != 0) return;
  auto start_helper = [&] {
    // Taken before the fork: a child that asked getppid() for it later might already get the
    // adopter's id, and would then wait for a change that has happened.
    const pid_t starter = ::getpid();
    write_pid_entry(parent_entry.data(), parent_entry.size(), "VENLOX_CAPTURE_PARENT_PID", starter);
    pid_t child = ::fork();
    if (child == 0) {
      if (parent_died_first(launch)) {
        // Wait (for at most 10 s) until the starter has ended and someone else adopted us.
        for (int i = 0; i < 10'000 && ::getppid() == starter; ++i) ::usleep(1000);
        // The intermediate writes StartedPids before it exits, and this write normally comes after
        // that exit, so the reader gets the two reports in that order.
        pid_t adopter = ::getppid();
        if (::write(report[1], &adopter, sizeof adopter) != sizeof adopter) ::_exit(1);
      }
      // dup2 leaves descriptors 0 to 2 without close-on-exec, so they pass through execve while
      // the O_CLOEXEC originals close. If execve fails, _exit(127) ends the child without running
      // the test program's exit handlers.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return child;
  };
  // The intermediate starts the helper, reports both ids, and ends at once or waits to be killed.
  auto start_intermediate = [&] {
    pid_t intermediate = ::fork();
    if (intermediate == 0) {
      // start_helper runs inside the intermediate here, so the starter id the helper receives is
      // the intermediate's.
      StartedPids started{::getpid(), start_helper()};
      if (::write(report[1], &started, sizeof started) != sizeof started) ::_exit(1);
      if (parent_died_first(launch)) ::_exit(0);
      while (true) ::pause();
    }
    return intermediate;
  };
  if (launch == Launch::Direct) {
    pid_ = start_helper();
  } else {
    if (under_subreaper(launch)) {
      subreaper_pid_ = ::fork();
      if (subreaper_pid_ == 0) {
        // Set before the intermediate exists: once that one dies, the kernel hands the orphaned
        // helper to the nearest living subreaper above it instead of to init.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
        start_intermediate();
        // Collects the intermediate and the adopted helper as they end, then waits to be killed.
        while (true) {
          if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::pause();
        }
      }
    } else {
      intermediate_pid_ = start_intermediate();
    }
    StartedPids started;
    if (::read(report[0], &started, sizeof started) == sizeof started) {
      intermediate_pid_ = started.intermediate;
      pid_ = started.helper;
    }
    if (parent_died_first(launch)) {
      if (!under_subreaper(launch)) ::waitpid(intermediate_pid_, nullptr, 0);
      if (::read(report[0], &adopted_by_, sizeof adopted_by_) != sizeof adopted_by_) adopted_by_ = -1;
    }
    ::close(report[0]);
    ::close(report[1]);
  }
  ::close(err);
  ::close(out);
}

// An id that has been collected may be reused by an unrelated process, so status_,
// intermediate_reaped_ or process_ended is consulted before a helper or intermediate is killed.
HelperParent::~HelperParent() {
  if (under_subreaper(launch_)) {
    // Neither is a child of ours; the subreaper is, and it is reaped last.
    for (pid_t pid : {pid_, intermediate_pid_})
      if (pid > 0 && !process_ended(pid)) ::kill(pid, SIGKILL);
    if (subreaper_pid_ > 0) {
      ::kill(subreaper_pid_, SIGKILL);
      ::waitpid(subreaper_pid_, nullptr, 0);
    }
  } else if (launch_ == Launch::AfterParentDied) {
    // Nobody's child of ours any more: ended here unless it has already gone.
    if (pid_ > 0 && !process_ended(pid_)) ::kill(pid_, SIGKILL);
  } else if (intermediate_pid_ > 0) {
    // The helper is not this process's child; it ends with its parent, the intermediate.
    if (!intermediate_reaped_) {
      ::kill(intermediate_pid_, SIGKILL);
      ::waitpid(intermediate_pid_, nullptr, 0);
    }
  } else if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

namespace {
// Runs `task` on `io` for at most `limit`; none when the limit came first.
template <class T>
std::optional<T> run_within(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto bounded = [](asio::awaitable<T> inner, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The || finishes with whichever side completes first and cancels the other, so neither the
    // task nor the timer is left pending on io.
    auto either = std::move(inner) || std::move(waiting);
    auto first = co_await std::move(either);
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
  };
  auto future = asio::co_spawn(io, bounded(std::move(task), limit), asio::use_future);
  // A run that ends for lack of work leaves the io_context stopped, and without this the next run
  // would return at once.
  io.restart();
  io.run();
  return future.get();
}
}  // namespace

bool HelperParent::accept(std::chrono::milliseconds limit) {
  // The coroutine reaches this through the lambda object, so accepting must stay alive until
  // run_within has finished.
  auto accepting = [this]() -> asio::awaitable<bool> {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    connection_.emplace(std::move(socket));
    co_return true;
  };
  auto accepted = run_within(io_, accepting(), limit);
  return accepted && *accepted;
}

capture::TimedReadResult HelperParent::read(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto future = asio::co_spawn(io_, capture::read_msg_until(*connection_, deadline), asio::use_future);
  io_.restart();
  io_.run();
  return future.get();
}

bool HelperParent::write(const capture::Bytes& bytes) {
  boost::system::error_code ec;
  asio::write(*connection_, asio::buffer(bytes), ec);
  return !ec;
}

void HelperParent::close_connection() {
  if (connection_) connection_->close();
  connection_.reset();
}

bool HelperParent::kill_parent() {
  const pid_t parent = parent_pid();
  if (parent <= 0 || ::kill(parent, SIGKILL) != 0) return false;
  if (under_subreaper(launch_)) {
    // The subreaper collects it; it is gone once its entry is.
    if (!venlox::testing::wait_until([parent] { return process_ended(parent); })) return false;
    intermediate_reaped_ = true;
    return true;
  }
  if (::waitpid(parent, nullptr, 0) != parent) return false;
  if (parent == intermediate_pid_) intermediate_reaped_ = true;
  else status_ = -1;
  return true;
}

// waitpid reports only on this process's own children, so this suits a helper started with
// Launch::Direct. For one started by an intermediate it runs to the limit and returns none, while
// gone_within reads /proc and works for both. A death by signal gives -1.
std::optional<int> HelperParent::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string HelperParent::stdout_text() const {
  std::ifstream in(dir_ / "helper.stdout");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HelperParent::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HelperParent::gone_within(std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid_)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The pointer looks into result, so result must outlive it. For the other outcomes a non-fatal
// failure is recorded and null returned, so the caller has to check before using it.
const capture::CaptureMsg* message_of(const capture::TimedReadResult& result) {
  if (const auto* msg = std::get_if<capture::CaptureMsg>(&result)) return msg;
  if (std::holds_alternative<capture::EndOfStream>(result)) ADD_FAILURE() << "the stream ended";
  else if (std::holds_alternative<capture::DeadlinePassed>(result)) ADD_FAILURE() << "no message in time";
  else ADD_FAILURE() << "read error: " << std::get<capture::ReadError>(result).message;
  return nullptr;
}

}  // namespace venlox::capture_helper::testing
