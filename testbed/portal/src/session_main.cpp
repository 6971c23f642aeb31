// venlox-testbed-session <variables file>: a private desktop session (its own bus, PipeWire
// with WirePlumber, the stand-in ScreenCast backend and the portal's frontend) for checks that
// run from a shell. Writes the variables a program needs to live in the session to the file,
// one NAME=value a line (an empty value: unset it), then prints "ready"; then reads one
// command a line and answers "ok" or "failed": "sink <name> <rate>" (a null sink, made the
// default), "tone <hz> <rate> <seconds>" (a sine into the default sink). The session ends with
// its input, or with SIGTERM, SIGINT or SIGHUP. Exits 77 when the session
// cannot be started here.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <memory>
#include <mutex>
#include <thread>

#include "venlox/testbed/session_stack.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: venlox-testbed-session <variables file>\n");
    return 2;
  }
  // A signal takes the stack down as the end of the input would, between two commands.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  // (The stack's own programs start before the mask, so they keep the signals.)
  auto stack = std::make_unique<venlox::testbed::portal::SessionStack>();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::mutex working;
  // The one thread that takes the stack down and ends the process, on a signal or when the main
  // thread signals it at the end of the input; the main thread then waits for it.
  std::atomic<int> status{0};
  std::thread ender([ending, &stack, &working, &status] {
    int sig = 0;
    sigwait(&ending, &sig);
    std::lock_guard guard(working);
    stack.reset();
    std::_Exit(status.load());
  });
  auto end_session = [&](int code) {
    status.store(code);
    pthread_kill(ender.native_handle(), SIGTERM);
    ender.join();  // does not return: the thread ends the process
    return code;
  };
  if (stack->unavailable()) {
    std::printf("unavailable: %s\n", stack->unavailable()->c_str());
    std::fflush(stdout);
    return end_session(77);
  }
  {
    std::ofstream out(argv[1]);
    for (const auto& [name, value] : stack->environment()) out << name << '=' << value << '\n';
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::lock_guard guard(working);
    std::istringstream words(line);
    std::string command;
    words >> command;
    bool done = false;
    if (command == "sink") {
      std::string name;
      std::uint32_t rate = 0;
      words >> name >> rate;
      done = stack->add_null_sink(name, rate);
    } else if (command == "tone") {
      double hz = 0;
      std::uint32_t rate = 0;
      int seconds = 0;
      words >> hz >> rate >> seconds;
      done = stack->play_tone(hz, rate, seconds);
    }
    std::cout << (done ? "ok" : "failed") << std::endl;
  }
  return end_session(0);
}
