/*
 * Maps MessageCursor, a pair of sent_at and id, to and from JSON through one wire record that
 * serves both read_message_cursor and to_json, so a changed key affects both directions.
 */
#include "venlox/core/ds/message_cursor.hpp"

namespace venlox::core {

namespace {
constexpr api::WireField<MessageCursor> kMessageCursorFields[] = {api::field<&MessageCursor::sent_at>("sent_at"),
                                                           api::field<&MessageCursor::id>("id")};
constexpr api::WireRecord<MessageCursor> kMessageCursor{"struct MessageCursor", kMessageCursorFields,
                                                 api::WireForms::object_or_array};
}  // namespace

const api::WireRecord<MessageCursor>& wire_record(std::type_identity<MessageCursor>) { return kMessageCursor; }

std::expected<MessageCursor, api::JsonError> read_message_cursor(const api::JsonValue& value) {
  auto cursor = api::read_wire<MessageCursor>(value);
  // The error is rebuilt from its message alone, so nothing else it holds reaches the caller.
  if (!cursor) return std::unexpected(api::JsonError{cursor.error().message});
  return cursor;
}

api::ordered_json to_json(const MessageCursor& cursor) { return api::to_wire_json(cursor); }

}  // namespace venlox::core
