/*
 * Guards a channel for device events that is opened once and can be sent to from then on.
 */
#include "venlox/engine/voice/devices/device_events.hpp"

namespace venlox::engine::voice {

std::optional<core::UnboundedReceiver<VoiceDeviceEvent>> DeviceEventSlot::open() {
  std::optional<core::UnboundedReceiver<VoiceDeviceEvent>> receiver;
  // The first caller gets the receiver; later calls return nullopt.
  std::call_once(once_, [&] {
    auto channel = core::make_unbounded_channel<VoiceDeviceEvent>();
    sender_.emplace(std::move(channel.sender));
    receiver.emplace(std::move(channel.receiver));
    // Stored after sender_ is filled, so whoever reads true with acquire also sees the complete
    // sender.
    ready_.store(true, std::memory_order_release);
  });
  return receiver;
}

bool DeviceEventSlot::send(VoiceDeviceEvent event) const {
  if (!ready_.load(std::memory_order_acquire)) return false;
  return sender_->send(std::move(event));
}

std::optional<core::UnboundedSender<VoiceDeviceEvent>> DeviceEventSlot::sender() const {
  if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
  return sender_;
}

}  // namespace venlox::engine::voice
