#pragma once
// The screen stream that the portal granted, read from PipeWire on a thread of its own and
// sent to the parent as BGRX pictures, a Format before each new size.
#include "frame_channel.hpp"
#include "stop_signal.hpp"
#include "unique_fd.hpp"

#include <cstdint>

namespace venlox::capture_helper {

// The thread body: runs until the stop flag is seen at a buffer, or a set-up step fails (which
// is only logged; the closing channel ends the session).
void run_portal(FrameSender sender, StopFlag stop, std::uint32_t max_fps, UniqueFd pipewire_fd, std::uint32_t node_id);

}  // namespace venlox::capture_helper
