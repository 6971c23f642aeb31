#pragma once
// The machine's sound beside a screen capture: the default sink's monitor, read from PipeWire
// on a thread of its own as 16-bit samples.
#include "capture_thread.hpp"
#include "frame_channel.hpp"
#include "stop_signal.hpp"

#include <optional>

namespace venlox::capture_helper::audio {

// Starts the system-audio thread feeding `sender`; its owner, or none (logged)
// when it could not be started, in which case the video goes on alone.
std::optional<CaptureThread> spawn(FrameSender sender, StopFlag stop);

// The thread body.
void run(FrameSender sender, StopFlag stop);

}  // namespace venlox::capture_helper::audio
