#pragma once
// The voice engine's device-event channel. Its slot lives in the process's voice record and
// stays empty until the device-change handler opens the channel (once per run); a stream's loss
// hook or the audio-server watch that finds it empty sends nothing and never opens it. Sending
// never waits, so capture and playback threads send on it directly.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "venlox/core/unbounded_channel.hpp"

namespace venlox::engine::voice {

// Direction flags of voice streams.
inline constexpr std::uint8_t kDirectionInput = 1;
inline constexpr std::uint8_t kDirectionOutput = 0;

// A voice stream reported that its device, host or stream is gone.
struct StreamLost {
  std::uint8_t direction = kDirectionInput;
  std::uint64_t generation = 0;
  friend bool operator==(const StreamLost&, const StreamLost&) = default;
};

// The sound server reported a device that came or went, or a server change (a new default).
struct ServerChanged {
  friend bool operator==(const ServerChanged&, const ServerChanged&) = default;
};
// The audio-server watch's connection failed and the watch stopped.
struct WatchEnded {
  friend bool operator==(const WatchEnded&, const WatchEnded&) = default;
};

using VoiceDeviceEvent = std::variant<ServerChanged, WatchEnded, StreamLost>;

class DeviceEventSlot {
 public:
  // Makes the channel and hands out its receiving end the first time; none afterwards.
  std::optional<core::UnboundedReceiver<VoiceDeviceEvent>> open();
  // False when the channel does not exist yet or its receiver is gone (the event is dropped).
  bool send(VoiceDeviceEvent event) const;
  // A sending end of its own for a producer that outlives its caller; none before the channel exists.
  std::optional<core::UnboundedSender<VoiceDeviceEvent>> sender() const;

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  // Written once, before ready_ is set, and never cleared.
  std::optional<core::UnboundedSender<VoiceDeviceEvent>> sender_;
};

}  // namespace venlox::engine::voice
