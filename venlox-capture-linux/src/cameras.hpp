#pragma once
// The V4L2 capture devices of this machine, as the parent's camera list shows them.
#include "venlox/capture/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace venlox::capture_helper {

// Devices /dev/video* that open, answer VIDIOC_QUERYCAP with the capture capability and list
// at least one capture format, in the order the directory yields them. Never fails.
std::vector<capture::CameraSource> list_cameras();

// The sysfs name of /dev/videoN (white space around it removed), or the path itself.
std::string camera_name(std::string_view device_path);

}  // namespace venlox::capture_helper
