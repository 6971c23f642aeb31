/*
 * Supplies the set-up, naming, serialising and teardown that a PipeWire stream needs around its
 * own callbacks. A caller initialises the library, fills a StreamObjects step by step as each
 * object is created, and leaves it to the destructor to undo whatever was reached. Parameters
 * built in a local buffer pass through pod_bytes, whose copy outlives that buffer.
 */
#include "pw_common.hpp"

#include <spa/param/audio/raw.h>
#include <spa/param/video/raw.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace venlox::capture_helper::pw {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

StreamObjects::~StreamObjects() {
  // Removing the listener first keeps the teardown below from calling back into the owner's data.
  // The later objects depend on the earlier ones, so the loop goes last.
  if (listening) spa_hook_remove(&listener);
  if (stream) pw_stream_destroy(stream);
  if (core) pw_core_disconnect(core);
  if (context) pw_context_destroy(context);
  if (loop) pw_main_loop_destroy(loop);
}

bool quit_when_readable(pw_main_loop* loop, int wake_fd) {
  // Without captures the lambda converts to the plain function pointer that PipeWire takes; the
  // loop travels as the data argument.
  auto quit = [](void* data, int, std::uint32_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); };
  // The false leaves the closing of wake_fd to its owner.
  return pw_loop_add_io(pw_main_loop_get_loop(loop), wake_fd, SPA_IO_IN, false, quit, loop) != nullptr;
}

pw_stream_events stream_events(decltype(pw_stream_events::state_changed) state_changed,
                               decltype(pw_stream_events::param_changed) param_changed,
                               decltype(pw_stream_events::process) process) {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = state_changed;
  events.param_changed = param_changed;
  events.process = process;
  return events;
}

std::string state_name(pw_stream_state state, const char* error) {
  if (state == PW_STREAM_STATE_ERROR) return fmt::format("Error({})", error ? error : "");
  switch (state) {
    case PW_STREAM_STATE_UNCONNECTED: return "Unconnected";
    case PW_STREAM_STATE_CONNECTING: return "Connecting";
    case PW_STREAM_STATE_PAUSED: return "Paused";
    case PW_STREAM_STATE_STREAMING: return "Streaming";
    default: return fmt::format("state {}", int(state));
  }
}

std::string video_format_name(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return fmt::format("format {}", format);
  }
}

std::string audio_format_name(std::uint32_t format) {
  switch (format) {
    case SPA_AUDIO_FORMAT_S16_LE: return "S16LE";
    case SPA_AUDIO_FORMAT_F32_LE: return "F32LE";
    case SPA_AUDIO_FORMAT_U8: return "U8";
    case SPA_AUDIO_FORMAT_S32_LE: return "S32LE";
    default: return fmt::format("format {}", format);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> pod_bytes(spa_pod_builder& builder, const spa_pod* pod) {
  // The builder goes on counting past a full buffer, so an offset above the size tells of an
  // overflow.
  if (!pod || builder.state.offset > builder.size)
    return std::unexpected(std::string("the parameter does not fit its buffer"));
  const auto* start = static_cast<const std::uint8_t*>(static_cast<const void*>(pod));
  // The offset counts from the buffer's start, not the pod's: a pod starting at 16 with the offset
  // at 80 is 64 bytes long.
  std::size_t used = builder.state.offset - (start - static_cast<const std::uint8_t*>(builder.data));
  return std::vector<std::uint8_t>(start, start + used);
}

}  // namespace venlox::capture_helper::pw
