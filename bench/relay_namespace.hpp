#pragma once
// For the benchmarks that run beside relays inside the relay namespace: the check that its
// addresses are there (testsupport's), and the one re-run of the program under the namespace
// launcher.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "namespace_probe.hpp"

namespace venlox::bench {

using venlox::testing::relay_namespace_addresses;

// Re-runs the program under `launcher` (it returns only when that fails), or, when already
// re-run and the addresses are still missing, says so: the exit status to return.
inline int rerun_in_relay_namespace(const char* name, const char* launcher, int argc, char** argv) {
  if (std::getenv("VENLOX_BENCH_IN_NAMESPACE") != nullptr) {
    std::fprintf(stderr, "%s: 198.18.0.1 is missing even inside the namespace\n", name);
    return 1;
  }
  setenv("VENLOX_BENCH_IN_NAMESPACE", "1", 1);
  std::vector<char*> args{const_cast<char*>(launcher)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::fprintf(stderr, "%s: could not start the namespace launcher\n", name);
  return 1;
}

}  // namespace venlox::bench
