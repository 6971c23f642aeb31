#pragma once
// The realtime notices: the JSON objects that travel as data packets in the program's
// rooms and reach the interface in the same form. One table names every type with its keys
// in order and how each key is read from a received packet; the writer and the reader both
// walk it. The notices the service publishes (and the members' "roster_changed") take their
// type and keys from their records in venlox/core/ds/room_notices.hpp, which the service's
// stand-in writes through, so a type is described in exactly one place.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace venlox::engine::realtime {

// Payloads above this size are dropped without being parsed.
inline constexpr std::size_t kMaxRealtimePayload = 64 * 1024;

// How a key is written: text always a string; text_or_null written as null when empty-handed;
// optional_text left out when there is no value.
enum class FieldForm : std::uint8_t { text, text_or_null, optional_text, boolean, signed_integer, unsigned_integer };

using FieldValue = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t>;

struct RealtimeEvent {
  std::string type;
  // One value per key of the type, in the type's key order; std::monostate is "no value".
  std::vector<FieldValue> values;

  // The text under `key`, none when the key holds no text or the type has no such key.
  std::optional<std::string> text(std::string_view key) const;
  // The value under `key`, nullptr when the type has no such key.
  const FieldValue* value(std::string_view key) const;
  friend bool operator==(const RealtimeEvent&, const RealtimeEvent&) = default;
};

struct EventKey {
  std::string_view key;
  FieldForm form;
};

// The keys of a type after "type", in writing order; empty for an unknown type.
std::span<const EventKey> realtime_event_keys(std::string_view type);

// The user behind a data packet: the user id and the display name when there is one.
struct DataSender {
  std::string user_id;
  std::optional<std::string> name;
  friend bool operator==(const DataSender&, const DataSender&) = default;
};

// The event as an object: "type" first, then the type's keys in order. The form a packet this
// program sends to a room has, so that it is read back as the same event.
nlohmann::ordered_json realtime_event_json(const RealtimeEvent& event);
// Appends the event as compact JSON.
void write_realtime_event(const RealtimeEvent& event, std::string& out);
// The same as a fresh text.
std::string realtime_event_text(const RealtimeEvent& event);

// The event a received packet stands for, or none when the packet is to be ignored.
std::optional<RealtimeEvent> decode_realtime_packet(std::string_view payload, const std::optional<DataSender>& sender);

// The sender that a relayed packet names: the user sender when there is one, else the
// payload's "sender_id" (a text) with its "sender_username" (a text) as the name.
std::optional<DataSender> realtime_data_sender(const std::optional<DataSender>& sender, const nlohmann::json& payload);

// The events this program raises for the interface itself.
RealtimeEvent presence_changed_event(std::string user_id, std::string room_id, bool present, bool active);
RealtimeEvent realtime_reconnected_event(std::string room_id);
// A pinned contact key was replaced by the one the service publishes now.
RealtimeEvent key_changed_event(std::string peer_user_id, std::int64_t peer_identity_version);

}  // namespace venlox::engine::realtime
