#include "venlox/desktop/startup.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::desktop {
namespace {
bool utf8_env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && text::is_valid_utf8(v);
}

// Whether GDK_GL=disable is the program's own, not the user's.
bool toolkit_gl_switched_off_here = false;
}  // namespace

bool compositing_requested() { return utf8_env_set("VENLOX_ENABLE_COMPOSITING"); }

void apply_web_view_defaults(bool also_compositing_mode) {
  if (compositing_requested()) return;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (!also_compositing_mode) return;
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // A web view that does not composite draws without GL, and nothing else in the window
  // uses GTK's GL; GTK still probes GLX for every X visual as it opens the display (some
  // 70-90 ms of a start on a machine drawing in software). The web process opens the display
  // with GTK too and inherits the setting (60-70 ms sooner). A GDK_GL the user set is theirs.
  if (std::getenv("GDK_GL") != nullptr) return;
  ::setenv("GDK_GL", "disable", 1);
  toolkit_gl_switched_off_here = true;
}

void end_own_toolkit_gl_setting() {
  if (!toolkit_gl_switched_off_here) return;
  // Emptied rather than removed: other threads may be reading the environment by now, and
  // replacing one value leaves the list they walk as it is. GTK reads an empty GDK_GL as none.
  ::setenv("GDK_GL", "", 1);
  toolkit_gl_switched_off_here = false;
}

void apply_audio_sink_default() {
  if (!utf8_env_set("GST_AUDIO_SINK")) ::setenv("GST_AUDIO_SINK", "pulsesink", 1);
}

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  constexpr rlim_t kCeiling = 65536;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kCeiling : std::min<rlim_t>(limit.rlim_max, kCeiling);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const rlim_t old_soft = limit.rlim_cur;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    core::diag_logf("[startup] setrlimit(RLIMIT_NOFILE, {}) failed: {}", static_cast<std::uint64_t>(target),
                    core::io_error_text(errno));
    return std::nullopt;
  }
  core::diag_logf("[startup] raised RLIMIT_NOFILE soft limit {} -> {}", static_cast<std::uint64_t>(old_soft),
                  static_cast<std::uint64_t>(target));
  return static_cast<std::uint64_t>(target);
}

}  // namespace venlox::desktop
