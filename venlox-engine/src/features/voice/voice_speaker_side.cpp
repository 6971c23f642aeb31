#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/remote_audio.hpp"

namespace venlox::engine::voice {

// The call's mixer is not in this build yet: a remote source takes no samples (they count as
// dropped at the ring) and the speaker does not open.
RemoteSource add_remote_source(PlaybackOutput&, const std::string&, const std::string&, float) {
  return RemoteSource{.write = [](std::span<const float>) -> std::size_t { return 0; }};
}

std::optional<SourceCounters> remove_remote_source(PlaybackOutput&, const std::string&) { return std::nullopt; }

void clear_playback_sources(PlaybackOutput& playback) {
  for (auto& [label, drain] : playback.drain_tasks) drain.task.abort();
  playback.drain_tasks.clear();
}

core::CoreResult<void> open_voice_playback(core::AppState&, std::shared_ptr<PlaybackOutput>, std::optional<std::string>) {
  return std::unexpected(core::CoreError::message("call playback: not available in this build yet"));
}

}  // namespace venlox::engine::voice
