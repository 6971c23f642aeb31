#pragma once
// What the helper's PipeWire streams share: the library's one initialisation per process,
// the names in their log lines and the serialising of their parameters.
#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace venlox::capture_helper::pw {

void init_once();

std::string state_name(pw_stream_state state, const char* error);
std::string video_format_name(std::uint32_t format);
std::string audio_format_name(std::uint32_t format);

// A stream's objects, released in reverse order of creation whatever set-up step failed.
struct StreamObjects {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool listening = false;
  StreamObjects() = default;
  StreamObjects(const StreamObjects&) = delete;
  StreamObjects& operator=(const StreamObjects&) = delete;
  ~StreamObjects();
};

// Makes `loop` quit as soon as `wake_fd` is readable (the session's stop signal), also while
// the stream delivers nothing and no buffer callback would see the stop. The source lives as
// long as the loop. False when the loop refused it.
bool quit_when_readable(pw_main_loop* loop, int wake_fd);

// The listener events of a stream that uses these three callbacks.
pw_stream_events stream_events(decltype(pw_stream_events::state_changed) state_changed,
                               decltype(pw_stream_events::param_changed) param_changed,
                               decltype(pw_stream_events::process) process);

// The pod just built, copied out of the builder's buffer; an error when the buffer overflowed.
std::expected<std::vector<std::uint8_t>, std::string> pod_bytes(spa_pod_builder& builder, const spa_pod* pod);

}  // namespace venlox::capture_helper::pw
