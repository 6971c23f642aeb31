#pragma once
// Screen capture through the X server: the primary monitor (else the first active CRTC, else
// the whole root window) as paced BGRX frames through one MIT-SHM segment.
#include "frame_channel.hpp"
#include "stop_signal.hpp"
#include "venlox/capture/records.hpp"

#include <chrono>
#include <cstdint>

namespace venlox::capture_helper {

// One second divided by `max_fps`, nanoseconds rounded down; 60 frames a second for 0.
std::chrono::nanoseconds x11_frame_interval(std::uint32_t max_fps);

// The body of the "venlox-capture-x11" thread.
void run_x11(FrameSender sender, StopFlag stop, capture::CaptureLimits limits);

}  // namespace venlox::capture_helper
