/*
 * Opens a stream with one buffer size and, if that is refused, once more with a second, and words
 * the errors for callers.
 */
#include "venlox/engine/voice/devices/voice_streams.hpp"

#include <fmt/format.h>

namespace venlox::engine::voice {

std::string buffer_request_text(const pcmlink::BufferSizeRequest& request) {
  return request.is_fixed() ? fmt::format("Fixed({})", request.frames) : std::string("Default");
}

std::expected<BuiltStream, core::CoreError> build_with_buffer_attempts(std::string_view label,
                                                                       const BufferAttempts& attempts,
                                                                       const StreamBuild& build) {
  auto first = build(attempts.first);
  // The accepted request travels with the stream, so the caller knows which attempt won.
  if (first) return BuiltStream{std::move(*first), attempts.first};
  core::diag_logf("[voice] {} buffer {} rejected ({}); trying the next", label, buffer_request_text(attempts.first),
                  pcmlink::audio_error_text(first.error()));
  auto second = build(attempts.second);
  if (second) return BuiltStream{std::move(*second), attempts.second};
  // The returned error holds the second failure; the first one is found in the log alone.
  return std::unexpected(
      core::CoreError::message(fmt::format("build {} stream: {}", label, pcmlink::audio_error_text(second.error()))));
}

core::CoreError no_audio_device(std::uint8_t direction) {
  return core::CoreError::message(fmt::format("no audio {} device", direction_word(direction)));
}

}  // namespace venlox::engine::voice
