#pragma once
// Hostile input is read in a child whose address space is limited to 512 MiB, so that a reader
// holding a huge file whole or recursing per nesting level fails the case instead of passing
// it, and a crash is seen as one. The child's work answers a text, which the parent receives.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "address_sanitizer.hpp"
#include "condition_wait.hpp"

namespace venlox::import::fixtures {

inline constexpr rlim_t kHostileAddressSpace = 512ull * 1024 * 1024;

struct LimitedChildOutcome {
  bool exited = false;  // a normal exit (no signal, no time-out)
  std::string text;     // what the child's work answered
};

template <class Work>
LimitedChildOutcome run_in_limited_child(Work work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // AddressSanitizer reserves its shadow up front: no cap on the address space holds there.
    const rlimit limit{kHostileAddressSpace, kHostileAddressSpace};
    if (!venlox::testing::kUnderAddressSanitizer && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    const std::string text = work();
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + off, text.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  LimitedChildOutcome out;
  // The pipe is drained while the child runs: a long answer must not block its writer.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  char buffer[4096];
  const auto drain = [&] {
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.text.append(buffer, static_cast<std::size_t>(got));
  };
  const bool finished = venlox::testing::wait_until([&] {
    drain();
    return ::waitpid(child, &status, WNOHANG) == child;
  });
  if (!finished) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  drain();
  ::close(pipe_fds[0]);
  out.exited = finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace venlox::import::fixtures
