#pragma once
// Runs the default main loop in a test until a condition holds.
#include <glib.h>

namespace venlox::window::testing {

// Spins the main loop until `done` holds or about `limit_ms` pass; answers `done()`.
template <typename Done>
bool spin_until(Done done, int limit_ms = 10'000) {
  for (int i = 0; i < limit_ms / 10 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
  return done();
}

}  // namespace venlox::window::testing
