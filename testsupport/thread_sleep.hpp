#pragma once
// Whether another thread of this process sleeps in the kernel (a poll, a condition variable, a
// blocking read). A test that starts a thread, has it mark the moment before its one blocking
// call, and waits until it sleeps, knows that what it does next (a wake, a close) reaches a
// waiting thread and not one that is still on its way to the wait.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "condition_wait.hpp"

namespace venlox::testing {

// State S in the thread's stat line: an interruptible sleep.
inline bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may hold spaces; the state follows its closing one.
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Waits until the thread sleeps; false when it did not within the limit.
inline bool wait_until_thread_sleeps(pid_t tid, std::chrono::steady_clock::duration limit) {
  return wait_until([tid] { return thread_sleeps(tid); }, limit);
}

}  // namespace venlox::testing
