#include "venlox/core/ds/message_cursor.hpp"

#include <fmt/core.h>

namespace venlox::core {

std::expected<MessageCursor, api::JsonError> read_message_cursor(const api::JsonValue& value) {
  api::JsonReader reader(value.doc());
  const api::ValueReader v(reader, value.node());
  MessageCursor cursor;
  if (value.kind() == api::JsonKind::array) {
    const std::size_t n = value.size();
    if (n < 2) return std::unexpected(api::JsonError{fmt::format("invalid length {}, expected struct MessageCursor with 2 elements", n)});
    const api::ArrayReader items = v.array();
    cursor.sent_at = items[0].get<std::string>();
    cursor.id = items[1].get<std::string>();
    if (auto e = reader.finish()) return std::unexpected(api::JsonError{e->message});
    if (n > 2) return std::unexpected(api::JsonError{fmt::format("invalid length {}, expected fewer elements in array", n)});
    return cursor;
  }
  const api::ObjectReader o = v.object("struct MessageCursor");
  cursor.sent_at = o.required<std::string>("sent_at");
  cursor.id = o.required<std::string>("id");
  if (auto e = reader.finish()) return std::unexpected(api::JsonError{e->message});
  return cursor;
}

api::ordered_json to_json(const MessageCursor& cursor) {
  api::ordered_json out = api::ordered_json::object();
  out["sent_at"] = cursor.sent_at;
  out["id"] = cursor.id;
  return out;
}

}  // namespace venlox::core
