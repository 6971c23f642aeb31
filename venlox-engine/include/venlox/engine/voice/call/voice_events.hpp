#pragma once
// What a call tells the interface, one JSON object per event tagged by "type", through the one
// sink the latest subscription installed. The audio threads make some of them (speaking, band
// levels), the voice session the rest.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "venlox/api/json_fwd.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/call/band_levels.hpp"

namespace venlox::engine::voice {

struct ParticipantJoined {
  std::string identity;
  std::string name;
  bool is_muted = false;
  std::optional<std::string> avatar_url;
  bool operator==(const ParticipantJoined&) const = default;
};
struct ParticipantLeft {
  std::string identity;
  bool operator==(const ParticipantLeft&) const = default;
};
struct Muted {
  std::string identity;
  bool operator==(const Muted&) const = default;
};
struct Unmuted {
  std::string identity;
  bool operator==(const Unmuted&) const = default;
};
struct MicAvailability {
  std::string identity;
  bool available = false;
  bool operator==(const MicAvailability&) const = default;
};
struct SpeakingStarted {
  std::string identity;
  bool operator==(const SpeakingStarted&) const = default;
};
struct SpeakingStopped {
  std::string identity;
  bool operator==(const SpeakingStopped&) const = default;
};
struct ConnectionQualityChanged {
  std::string identity;
  std::string quality;  // "excellent", "good", "poor" or "lost"
  bool operator==(const ConnectionQualityChanged&) const = default;
};
struct VoiceKeyRotated {
  std::int32_t key_index = 0;
  std::uint64_t epoch = 0;
  std::string mls_group_id;
  bool operator==(const VoiceKeyRotated&) const = default;
};
struct SpeakerAvailability {
  std::string identity;
  bool available = false;
  bool operator==(const SpeakerAvailability&) const = default;
};
struct Reconnecting {
  std::uint32_t attempt = 1;
  bool operator==(const Reconnecting&) const = default;
};
struct Reconnected {
  bool operator==(const Reconnected&) const = default;
};
struct AudioDevicesChanged {
  bool operator==(const AudioDevicesChanged&) const = default;
};
// The call ended by itself; no error for a clean end.
struct Disconnected {
  std::optional<core::VoiceJoinError> error;
  bool operator==(const Disconnected& other) const {
    if (error.has_value() != other.error.has_value()) return false;
    return !error || (error->code == other.error->code && error->detail == other.error->detail);
  }
};

using VoiceEvent = std::variant<ParticipantJoined, ParticipantLeft, Muted, Unmuted, MicAvailability, SpeakingStarted,
                                SpeakingStopped, AudioBandsEvent, ConnectionQualityChanged, VoiceKeyRotated,
                                SpeakerAvailability, Reconnecting, Reconnected, AudioDevicesChanged, Disconnected>;

// Delivers one event to the interface; its failure is the caller's to ignore.
using VoiceEventSink = std::function<std::expected<void, std::string>(VoiceEvent)>;

// The event as the interface reads it: "type" first, then the keys in their fixed order;
// absent optional keys left out, a level that is not finite written as null.
api::ordered_json voice_event_json(const VoiceEvent& event);
// A 32-bit level as the shortest number that reads back as the same float; null when not finite.
api::ordered_json level_json(float level);
// The same written compactly.
std::string voice_event_text(const VoiceEvent& event);

}  // namespace venlox::engine::voice
