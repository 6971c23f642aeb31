// The test switch of the directory's retry after a failed fetch (see retry_wait.hpp). Other
// builds hold neither the variable's name nor its reading.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "venlox/engine/overlay/retry_wait.hpp"

namespace venlox::engine::overlay {

std::chrono::seconds directory_retry_after_failure() {
#ifdef VENLOX_TEST_HOOKS
  if (const char* named = std::getenv("VENLOX_TEST_OVERLAY_RETRY_SECONDS"); named != nullptr) {
    const std::string_view text(named);
    unsigned seconds = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (failed == std::errc() && end == text.data() + text.size() && seconds > 0 && seconds <= 3600)
      return std::chrono::seconds(seconds);
  }
#endif
  return kFirstRefreshAfterFailure;
}

}  // namespace venlox::engine::overlay
