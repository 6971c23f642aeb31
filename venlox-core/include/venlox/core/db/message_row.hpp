#pragma once
// A message row of the account database as the interface's MessageRecord (with its stored
// link preview), the record the layers above the database read rows into.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

// `sent_at_source` of a row whose time only the delivery service vouches for (a message
// from a sender that did not seal its envelope's fields); NULL when the sender sealed it
// or this device sent it.
inline constexpr std::string_view kSentAtFromService = "service";

// The preview of a message as the reader keeps it; none when the text does not parse or
// is not accepted against the message text.
std::optional<LinkPreview> link_preview_for_message(std::string_view stored, std::string_view message_text);

struct MessageRecord {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<std::string> sender_username;      // filled by the listing queries
  std::optional<std::string> sender_display_name;  // likewise
  std::string ciphertext;                          // "mls:" + lower-case hex
  std::optional<std::string> content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::string sent_at;
  bool sent_at_from_service = false;  // the time is the delivery service's word only
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  bool undecryptable = false;
  std::optional<std::string> send_state;
  std::optional<std::string> edit_state;  // filled by the edit outbox
  std::optional<LinkPreview> link_preview;
  // The forward origin's JSON text, kept only when it is one JSON object of at most
  // 2,048 bytes; the origin's own field rules are checked where it is decoded for display.
  std::optional<std::string> origin_json;
};

}  // namespace venlox::core::db
