#pragma once
// A stand-in program run as the scripts run it: a process of its own, its standard output
// on a pipe read with a deadline, its standard error where the test wants it, and stopped by
// a signal. Killed and reaped when the test is done with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace venlox::testbed::testing {

class ProgramProcess {
 public:
  // `stderr_file`: where its standard error goes (the test's own when empty).
  ProgramProcess(std::string program, std::vector<std::string> args, const std::filesystem::path& stderr_file = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      if (!stderr_file.empty()) {
        const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, STDERR_FILENO);
      }
      std::vector<char*> argv{program.data()};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    stdout_ = fds[0];
  }
  ~ProgramProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The next line it writes (without its newline); what came before the output closed, or
  // before the deadline, when no newline did.
  std::string read_line(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!read_more(deadline)) return std::exchange(pending_, {});
    }
  }
  // Everything it writes until it closes its standard output (or the deadline passes).
  std::string read_rest(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (read_more(deadline)) {
    }
    return std::exchange(pending_, {});
  }
  // Sends `signal` (when given) and returns the exit status (128 + the signal when one ended it).
  int wait_for_exit(std::optional<int> signal = std::nullopt) {
    if (signal) kill(pid_, *signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // False once the output is closed or the deadline passed.
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    if (stdout_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = stdout_, .events = POLLIN, .revents = 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) return true;  // the deadline is looked at again
    if (polled <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(stdout_, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string pending_;
  bool exited_ = false;
};

// A program beside the testbed (the room server, the object store) started on `state_dir`
// with a port file, as the scripts start it, and the start-up line it printed as JSON
// (discarded when none came). Its standard error goes nowhere.
struct StartedSideProgram {
  std::unique_ptr<ProgramProcess> process;
  nlohmann::json line;
};
inline StartedSideProgram start_side_program(const std::string& program, const std::filesystem::path& state_dir,
                                             const std::filesystem::path& port_file) {
  StartedSideProgram started{.process = std::make_unique<ProgramProcess>(
                                 program,
                                 std::vector<std::string>{"--state-dir", state_dir.string(), "--port-file",
                                                          port_file.string()},
                                 "/dev/null")};
  started.line = nlohmann::json::parse(started.process->read_line(), nullptr, false);
  return started;
}

}  // namespace venlox::testbed::testing
