#pragma once
// Camera capture through V4L2: Motion-JPEG preferred, YUYV otherwise, 1280 x 720 at 30 frames
// a second asked for, sent as I420 at the negotiated size rounded down to even numbers.
#include "frame_channel.hpp"
#include "stop_signal.hpp"

#include <string>

namespace venlox::capture_helper {

// The body of the "venlox-capture-cam" thread.
void run_camera(std::string device_path, FrameSender sender, StopFlag stop);

}  // namespace venlox::capture_helper
