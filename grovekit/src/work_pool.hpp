#pragma once
// The parallel work pool for independent tree work (node key derivation, path
// encryption): items run on up to one worker per processor, the calling thread takes
// part, and results land in input order so outputs never depend on scheduling.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace grovekit {

// Calls f(i) once for every i in [0, n); returns when all calls are done.
template <class F>
void parallel_for(std::size_t n, F&& f) {
  if (n == 0) return;
  const std::size_t workers = std::min<std::size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(run);
  run();
}

}  // namespace grovekit
