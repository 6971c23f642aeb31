#pragma once
// The machine's sound beside a screen capture.
#include "frame_channel.hpp"

#include <optional>
#include <thread>

namespace venlox::capture_helper::audio {

// Starts the system-audio thread feeding `sender`, when this build can; the handle of the
// thread, or none when it was not started.
std::optional<std::thread> spawn(FrameSender sender, StopFlag stop);

}  // namespace venlox::capture_helper::audio
