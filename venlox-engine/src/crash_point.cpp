/*
 * Ends the process at the point VENLOX_CRASH_AT names when VENLOX_TEST_HOOKS is defined, and
 * otherwise does nothing.
 */
#include "crash_point.hpp"

#include <cstdlib>

namespace venlox::engine {

void crash_point([[maybe_unused]] std::string_view name) {
#ifdef VENLOX_TEST_HOOKS
  const char* chosen = std::getenv("VENLOX_CRASH_AT");
  if (chosen != nullptr && name == chosen) std::_Exit(86);
#endif
}

}  // namespace venlox::engine
