#include "venlox/core/db/message_row.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"

namespace venlox::core::db {
namespace {

constexpr std::size_t kMaxOriginBytes = 2048;

// Passes the first read error of a row up by value.
#define VENLOX_READ(target, expr)               \
  do {                                          \
    auto read_ = (expr);                        \
    if (!read_) return std::unexpected(read_.error()); \
    target = std::move(*read_);                 \
  } while (0)

}  // namespace

std::optional<LinkPreview> link_preview_for_message(std::string_view stored, std::string_view message_text) {
  return link_preview_from_stored(stored, message_text);
}

CoreResult<MessageRecord> message_from_row(const Statement& row) {
  MessageRecord m;
  std::vector<std::uint8_t> ciphertext;
  VENLOX_READ(ciphertext, row.bytes(3));
  VENLOX_READ(m.content, row.optional_text(4));
  VENLOX_READ(m.deleted_at, row.optional_text(8));
  if (m.deleted_at) m.content.reset();
  VENLOX_READ(m.id, row.text(0));
  VENLOX_READ(m.conversation_id, row.text(1));
  VENLOX_READ(m.sender_id, row.text(2));
  m.ciphertext = "mls:" + api::hex_encode(ciphertext);
  VENLOX_READ(m.reply_to_id, row.optional_text(5));
  VENLOX_READ(m.thread_id, row.optional_text(9));
  VENLOX_READ(m.sent_at, row.text(6));
  std::optional<std::string> sent_at_source;
  VENLOX_READ(sent_at_source, row.optional_text(14));
  m.sent_at_from_service = sent_at_source == kSentAtFromService;
  VENLOX_READ(m.edited_at, row.optional_text(7));
  std::optional<std::string> undecryptable;
  VENLOX_READ(undecryptable, row.optional_text(10));
  m.undecryptable = undecryptable.has_value();
  VENLOX_READ(m.send_state, row.optional_text(11));
  std::optional<std::string> preview;
  VENLOX_READ(preview, row.optional_text(12));
  if (m.content && preview) m.link_preview = link_preview_for_message(*preview, *m.content);
  if (m.content) {
    std::optional<std::string> origin;
    VENLOX_READ(origin, row.optional_text(13));
    if (origin && origin->size() <= kMaxOriginBytes) {
      auto doc = api::parse_json(*origin);
      if (doc && api::JsonReader(*doc).root().value().kind() == api::JsonKind::object) m.origin_json = std::move(*origin);
    }
  }
  return m;
}

#undef VENLOX_READ

}  // namespace venlox::core::db
