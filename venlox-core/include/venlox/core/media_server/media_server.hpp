#pragma once
// The loopback media server: a small HTTP server on 127.0.0.1, on a port the system chooses
// at each start, through which the page loads decrypted media by byte ranges
// ("/{token}/{hash}") and receives video frames ("/ws/screenshare/{token}"). One per
// account session; it answers only while the session is unlocked, with the token of that
// unlock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds_state.hpp"
#include "venlox/core/media_server/frame_hub.hpp"
#include "venlox/core/notification.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

class AppState;

// What the session keeps of its media server: the port once it listens, the signal that
// stops it, and the frame hub its sockets subscribe to.
struct MediaServerSlots {
  explicit MediaServerSlots(asio::any_io_executor executor)
      : port(executor), shutdown(executor), video_sinks(std::make_shared<FrameHub>()) {}
  AsyncSlot<std::uint16_t> port;
  Notification shutdown;
  std::shared_ptr<FrameHub> video_sinks;
};
std::shared_ptr<MediaServerSlots> media_server_slots(AppState& state);

// Binds 127.0.0.1 (or `address`, for tests) on a system-chosen port, starts the serve task
// on the runtime, then publishes the port. A failure to bind is logged ("[setup] failed to
// spawn media server: ...") and leaves the port empty. The handle reports when the serve
// task has ended.
asio::awaitable<std::optional<TaskHandle>> start_media_server(std::shared_ptr<AppState> state,
                                                              std::string address = "127.0.0.1");

// Stops accepting; connections in the middle of an answer finish it, idle ones close.
void stop_media_server(AppState& state);

}  // namespace venlox::core
