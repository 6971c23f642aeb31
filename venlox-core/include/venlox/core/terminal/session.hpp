#pragma once
// One terminal: the user's login shell on a pseudo-terminal, the descriptors the program
// keeps on its master, and the teardown that ends it.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/terminal/flow.hpp"

namespace venlox::core::terminal {

// What the child runs, worked out before the fork so that the child only makes system calls.
struct ShellLaunch {
  std::string program;                   // $SHELL when set, UTF-8 and not empty, else /bin/bash
  std::vector<std::string> arguments;    // the program, then "-l"
  std::vector<std::string> environment;  // the program's own, with TERM=xterm-256color
  std::optional<std::filesystem::path> working_dir;  // $HOME when set, UTF-8 and not empty
};

// The launch from this process's environment.
ShellLaunch shell_launch_from_environment();

// A started shell: its process, the master (for the window size) and a second master
// descriptor for the reader; the slave is closed in the parent.
struct StartedShell {
  pid_t pid = -1;
  UniqueFd master;
};

// openpty with the window size, then the child: a new session, the slave on 0 to 2 as the
// controlling terminal, no descriptor above 2, default signal dispositions and an empty
// signal mask, the working directory, exec. A child that cannot exec reports its error
// before the call returns. Errors carry their "PTY error: " texts.
CoreResult<StartedShell> start_shell(const ShellLaunch& launch, std::uint16_t rows, std::uint16_t cols);

// The input side of a terminal: writes run one at a time, in the order they were queued, on
// whatever thread drains the queue; a write the pseudo-terminal cannot take at once waits
// there and nowhere else. Stopping it ends a waiting write without writing the rest.
class TerminalWriter {
 public:
  TerminalWriter(UniqueFd fd, UniqueFd stop) : fd_(std::move(fd)), stop_(std::move(stop)) {}
  // Writes all bytes; an empty span writes nothing. The error is "PTY error: ..." (for a
  // write taking nothing, "failed to write whole buffer").
  CoreResult<void> write_all(std::span<const std::uint8_t> bytes);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  UniqueFd stop_;  // a duplicate of the session's stop descriptor
};

// The per-terminal queue of writes in arrival order; each entry is finished through its
// own callback once written (or refused).
class WriteQueue {
 public:
  using Done = std::function<void(CoreResult<void>)>;
  explicit WriteQueue(std::shared_ptr<TerminalWriter> writer) : writer_(std::move(writer)) {}
  // Queues a write; true when the caller must start a drain (none is running).
  bool enqueue(std::vector<std::uint8_t> bytes, Done done);
  // Writes every queued entry in order until the queue is empty.
  void drain();

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    Done done;
  };
  std::shared_ptr<TerminalWriter> writer_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
  bool draining_ = false;
};

struct TerminalSession {
  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  // Runs the teardown.
  ~TerminalSession();

  std::shared_ptr<WriteQueue> writes;
  std::shared_ptr<TerminalFlow> flow;
  std::shared_ptr<OutputQueue> output;
  pid_t child = -1;
  UniqueFd master;
  // Signalled by the teardown; the reader and a waiting write watch it.
  UniqueFd stop;
};

// Marks the flow closed and wakes the aggregator, signals the stop descriptor, kills the
// shell (SIGKILL) and reaps it, then closes the descriptors. Errors are ignored. Runs once.
void end_terminal_session(TerminalSession& session);

// The window size of the master.
CoreResult<void> set_window_size(int master, std::uint16_t rows, std::uint16_t cols);

}  // namespace venlox::core::terminal
