#pragma once
// The machine's sound beside a screen capture: the default sink's monitor, read from PipeWire
// on a thread of its own as 16-bit samples.
#include "frame_channel.hpp"

#include <optional>
#include <thread>

namespace venlox::capture_helper::audio {

// Starts the system-audio thread feeding `sender`; the handle of the thread, or none (logged)
// when it could not be started, in which case the video goes on alone.
std::optional<std::thread> spawn(FrameSender sender, StopFlag stop);

// The thread body.
void run(FrameSender sender, StopFlag stop);

}  // namespace venlox::capture_helper::audio
