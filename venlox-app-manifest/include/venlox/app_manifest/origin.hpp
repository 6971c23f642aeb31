#pragma once
// Where an imported message came from: the service, its author there, that service's ids and
// times, and its reactions. It travels as compact JSON sealed inside the message and is stored
// with it; every reader goes through decode_message_origin, so an origin that breaks a rule is
// dropped wherever it is read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::app_manifest {

inline constexpr std::size_t kMaxOriginBytes = 2048;

struct OriginReaction {
  std::string name;
  std::uint32_t count = 0;
  friend bool operator==(const OriginReaction&, const OriginReaction&) = default;
};

struct MessageOrigin {
  std::string source;  // an import source's wire key (venlox/api/import_sources.inc): "discord", "slack"...
  std::string author_id;
  std::string author_name;
  std::optional<std::string> author_username;
  bool author_is_bot = false;
  std::string message_id;
  std::int64_t sent_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> edited_at;
  std::optional<std::string> reply_to;
  std::optional<std::string> thread_parent;
  std::vector<OriginReaction> reactions;
  friend bool operator==(const MessageOrigin&, const MessageOrigin&) = default;
};

const api::WireRecord<OriginReaction>& wire_record(std::type_identity<OriginReaction>);
const api::WireRecord<MessageOrigin>& wire_record(std::type_identity<MessageOrigin>);

enum class OriginIdKind : std::uint8_t { user, message };

struct OriginIdRule {
  bool (*accepts)(std::string_view id) = nullptr;
  std::string_view description;  // "1 to 32 digits"
};
// The shape of a user or message id on a source (an unknown source takes the digit rule).
OriginIdRule origin_id_rule(std::string_view source, OriginIdKind kind);

// Compact JSON, keys in declared order; absent optionals and an empty reaction list left out.
std::string encode_message_origin(const MessageOrigin& origin);
// The origin, or none for more than 2,048 bytes, anything that is not a well-formed origin, or
// one that breaks a rule. Keys the record does not know are skipped.
std::optional<MessageOrigin> decode_message_origin(std::string_view bytes);
// The first rule the origin breaks, as its message.
std::expected<void, std::string> validate_message_origin(const MessageOrigin& origin);

}  // namespace venlox::app_manifest
