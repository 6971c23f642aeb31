/*
 * Supplies the ingest handler that stores receipts sent by other members for messages of the
 * envelope's conversation. It stores nothing for the user's own envelopes, or when the context's
 * receipt flag or the local setting is off; those cases count as success.
 */
#include "venlox/engine/reading/received_receipts.hpp"

#include <variant>

#include "venlox/engine/messages/receipt_frame.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"

namespace venlox::engine::reading {

namespace {

core::CoreResult<void> record_received_receipts(core::db::Connection& db, const messages::OpenedEnvelope& opened) {
  const auto& context = opened.context;
  // The payload must hold a ReceiptFrame, as std::get throws on another alternative.
  const auto& frame = std::get<messages::ReceiptFrame>(opened.payload);
  if (opened.sender == context.own_user_id) return {};
  if (!context.receipt_flag || !stores::send_read_receipts_enabled(db)) return {};
  for (const auto& id : frame.message_ids) {
    // Only messages of this conversation take receipts from its members.
    auto here = message_store::message_in_conversation(db, id, opened.item.conversation_id);
    if (!here || !*here) continue;
    auto recorded = stores::record_receipt(db, id, opened.sender, frame.kind, frame.at, context.receipt_flag);
    // A failed write ends the loop with its error, unlike a failed lookup, which skips just that
    // id.
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }
  return {};
}

}  // namespace

messages::IngestKindHandler received_receipts_handler() {
  return {.kind = messages::IngestKind::receipts, .name = "receipts", .apply = record_received_receipts};
}

}  // namespace venlox::engine::reading
