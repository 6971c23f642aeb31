// Entry of the desktop program. Start-up so far: the web view's rendering switches, the
// data directory and the diagnostics log. The window shell plugs in after these steps.
#include <cstdio>
#include <cstdlib>

#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"

namespace {

void configure_web_view_rendering() {
  // Compositing stays on only when asked for; any value (even empty) counts.
  if (std::getenv("VENLOX_ENABLE_COMPOSITING") == nullptr) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace venlox::core;
  configure_web_view_rendering();
  if (auto opened = open_diagnostics_log(server_data_dir() / "logs"); !opened) {
    diag_logf("[diag] could not open the diagnostics log: {}", io_error_text(opened.error()));
  }
  diag_logf("[startup] data directory {}", data_dir().string());
  for (int i = 1; i < argc; ++i) diag_logf("[startup] argument {}", argv[i]);
  std::fputs("venlox: the desktop window is not part of this build yet; start-up checks passed\n", stderr);
  return 0;
}
