/*
 * Applies edits and redactions that arrive from a conversation to the stored messages they name.
 * Both kinds follow the same path: find the target in that conversation, park the change if the
 * target is absent or still a placeholder, otherwise check the sender and write. A change that
 * breaks a rule is dropped with a success result, so the errors returned here come from the final
 * write. The two functions at the end hand these steps to ingest as handlers, each tied to its
 * kind.
 */
#include "venlox/engine/message_changes/received_changes.hpp"

#include <chrono>
#include <variant>

#include "venlox/core/diag.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/stores/ingest_store.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::message_changes {

namespace {

using messages::OpenedEnvelope;

std::string now_text() { return mls::to_rfc3339(std::chrono::system_clock::now()); }

// The target's `undecryptable` state within the conversation: none when there is no row
// there (a row of another conversation counts as absent), else whether it is a placeholder.
std::optional<bool> target_is_placeholder(core::db::Connection& db, std::string_view target,
                                          std::string_view conversation_id) {
  auto state = message_store::is_placeholder_in_conversation(db, target, conversation_id);
  if (!state) return std::nullopt;
  return *state;
}

std::optional<std::string> target_sender(core::db::Connection& db, std::string_view target,
                                         std::string_view conversation_id) {
  auto sender = message_store::sender_in_conversation(db, target, conversation_id);
  if (!sender) return std::nullopt;
  return *sender;
}

// The payload must hold a framed message and the envelope must name a target: std::get throws on
// another payload type, and the target is read without a test.
core::CoreResult<void> apply_received_edit(core::db::Connection& db, const OpenedEnvelope& opened) {
  const auto& item = opened.item;
  const auto& envelope = item.envelope;
  const std::string& target = *envelope.target_message_id;
  const auto& framed = std::get<messages::FramedMessage>(opened.payload);
  // An edit may not make a message carry more than a sent one may: it is not applied.
  if (auto fault = messages::content_bounds_fault(framed.body)) {
    core::diag_logf("[ingest] {}: edit {} of {} carries more than a message may ({}) \u2014 not applied",
                    item.conversation_id, envelope.id, target, *fault);
    return {};
  }
  const auto placeholder = target_is_placeholder(db, target, item.conversation_id);
  // With no readable target there is no author to compare with, so the change is stored along with
  // its sender and sequence number instead of being judged now. A body that is not valid UTF-8 is
  // not stored either.
  if (!placeholder || *placeholder) {
    if (text::is_valid_utf8(framed.body))
      stores::record_pending_change(db, envelope.id, target, item.conversation_id,
                                    stores::EditChange{opened.sender, framed.body}, envelope.seq);
    return {};
  }
  // Only the author may change a message. A mismatch ends quietly, leaving the row as it was.
  if (target_sender(db, target, item.conversation_id) != opened.sender) return {};
  if (!text::is_valid_utf8(framed.body)) return {};
  const auto preview = messages::received_link_preview_json(framed);
  // The edit time is this device's clock at the moment of applying, not a time taken from the
  // envelope.
  const std::string edited_at = now_text();
  auto edited = message_store::apply_received_edit(db, target, framed.body, edited_at, preview, item.conversation_id);
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

// Unlike an edit, a redaction names its target inside the opened payload, not in the envelope's
// target field.
core::CoreResult<void> apply_received_redaction(core::db::Connection& db, const OpenedEnvelope& opened) {
  const auto& item = opened.item;
  const std::string& target = std::get<messages::RedactionPayload>(opened.payload).target_id;
  const auto placeholder = target_is_placeholder(db, target, item.conversation_id);
  if (!placeholder || *placeholder) {
    // The parked record holds only the sender, since a redaction has no new text to keep.
    stores::record_pending_change(db, item.envelope.id, target, item.conversation_id,
                                  stores::RedactChange{opened.sender}, item.envelope.seq);
    return {};
  }
  // The sender test comes before the write, so a member's redaction of someone else's message
  // leaves that message in place.
  if (target_sender(db, target, item.conversation_id) != opened.sender) return {};
  const std::string now = now_text();
  auto redacted = message_store::tombstone_message(db, target, now, item.conversation_id);
  if (!redacted) return std::unexpected(std::move(redacted.error()));
  return {};
}

}  // namespace

// The kind and the function must stay paired: the function unpacks the payload type that belongs
// to its kind.
messages::IngestKindHandler received_edit_handler() {
  return {.kind = messages::IngestKind::edit, .name = "edit", .apply = apply_received_edit};
}

messages::IngestKindHandler received_redaction_handler() {
  return {.kind = messages::IngestKind::redaction, .name = "redaction", .apply = apply_received_redaction};
}

}  // namespace venlox::engine::message_changes
