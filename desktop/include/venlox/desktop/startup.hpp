#pragma once
// Process-level start-up steps that run before any window exists.
#include <cstdint>
#include <optional>

namespace venlox::desktop {

// True when VENLOX_ENABLE_COMPOSITING holds any valid UTF-8 value (the empty one too).
bool compositing_requested();

// Unless compositing is requested: WEBKIT_DISABLE_DMABUF_RENDERER=1 and, when
// `also_compositing_mode`, WEBKIT_DISABLE_COMPOSITING_MODE=1 (overwriting any value) and
// GDK_GL=disable (unless GDK_GL is set already).
void apply_web_view_defaults(bool also_compositing_mode);

// Once GTK has started and the web engine's processes are launched: a GDK_GL=disable that
// apply_web_view_defaults set is emptied, so the programs started for the user afterwards
// (the terminal's shell, an opened link's browser) keep GTK's GL. A GDK_GL the user set stays.
void end_own_toolkit_gl_setting();

// GST_AUDIO_SINK defaults to "pulsesink" when unset or not UTF-8.
void apply_audio_sink_default();

// Raises the soft open-file limit to min(hard limit, 65536) and logs the change.
// Returns the new soft limit when it was raised.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace venlox::desktop
