#pragma once
// The cursor of a message page: where the previous page ended. The interface hands it
// back unchanged to fetch the next page.
#include <expected>
#include <string>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::core {

struct MessageCursor {
  std::string sent_at;
  std::string id;
  friend bool operator==(const MessageCursor&, const MessageCursor&) = default;
};

// An object {"sent_at", "id"} (other keys ignored) or an array of exactly the two texts.
// The error is the JSON reader's, without a position.
std::expected<MessageCursor, api::JsonError> read_message_cursor(const api::JsonValue& value);

// {"sent_at": .., "id": ..}
api::ordered_json to_json(const MessageCursor& cursor);

const api::WireRecord<MessageCursor>& wire_record(std::type_identity<MessageCursor>);

}  // namespace venlox::core
