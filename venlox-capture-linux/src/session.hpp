#pragma once
// The helper's session: connect once to the parent, choose how to capture, start the capture
// thread and write what it produces to the parent until the parent goes away or the capture
// ends.
#include "command_line.hpp"
#include "frame_channel.hpp"
#include "helper_error.hpp"
#include "venlox/capture/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace venlox::capture_helper {

// How long the camera session waits for the parent's choice.
inline constexpr std::chrono::seconds kCameraSelectionWait{300};

// How often a draining session looks whether the parent has hung up.
inline constexpr std::chrono::milliseconds kHangupCheckInterval{100};

inline constexpr std::string_view kUnsupportedText =
    "unsupported: Screen sharing requires xdg-desktop-portal with a ScreenCast backend; your desktop environment "
    "does not provide one.";

boost::asio::awaitable<std::expected<void, HelperError>> run_async(std::string socket_path, Mode mode, bool audio,
                                                                   capture::CaptureLimits limits);

// Writes every message of the channel to the parent, in order, until the channel is closed and
// empty or a write fails.
boost::asio::awaitable<void> drain_to_socket(FrameReceiver& receiver,
                                             boost::asio::local::stream_protocol::socket& connection,
                                             std::string_view prefix);

}  // namespace venlox::capture_helper
