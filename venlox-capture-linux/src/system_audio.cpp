#include "system_audio.hpp"

#include "log.hpp"

namespace venlox::capture_helper::audio {

std::optional<std::thread> spawn(FrameSender, StopFlag) {
  // The sound server's capture stream comes with the PipeWire streams; the video goes on alone.
  log_line("[capture/pw-audio] system audio capture is not available in this build yet");
  return std::nullopt;
}

}  // namespace venlox::capture_helper::audio
