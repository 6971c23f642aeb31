// Entry of the desktop program: the process-level start-up before any window exists.
// The window shell (GTK 3 + WebKit2GTK) is assembled after these steps.
#include <cstdio>
#include <variant>

#include "single_instance.hpp"
#include "startup.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"

int main(int argc, char** argv) {
  using namespace venlox;
  desktop::apply_web_view_defaults(/*also_compositing_mode=*/true);

  auto instance = desktop::acquire_single_instance(argc, argv);
  if (std::holds_alternative<desktop::Forwarded>(instance)) return 0;

  desktop::raise_open_file_limit();
  desktop::apply_web_view_defaults(/*also_compositing_mode=*/false);
  desktop::apply_audio_sink_default();

  if (auto opened = core::open_diagnostics_log(core::server_data_dir() / "logs"); !opened) {
    core::diag_logf("[diag] could not open the diagnostics log: {}", core::io_error_text(opened.error()));
  }
  core::diag_logf("[startup] data directory {}", core::data_dir().string());
  std::fputs("venlox: the desktop window is not part of this build yet; start-up checks passed\n", stderr);
  if (auto* guard = std::get_if<std::unique_ptr<desktop::InstanceGuard>>(&instance))
    desktop::release_instance_guard(**guard);
  return 0;
}
