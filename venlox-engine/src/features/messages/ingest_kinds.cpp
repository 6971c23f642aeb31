/*
 * Sorts opened payloads into kinds and finds the registered handler that applies each kind.
 */
#include "venlox/engine/messages/ingest_kinds.hpp"

#include <variant>

namespace venlox::engine::messages {

std::string_view ingest_kind_name(IngestKind kind) {
  switch (kind) {
    case IngestKind::edit: return "edit";
    case IngestKind::redaction: return "redaction";
    case IngestKind::receipts: return "receipts";
    case IngestKind::bridge_claim: return "bridge claim";
  }
  return "unknown";
}

// Never yields edit, which is recognised from the envelope's kind instead. No value means the
// payload is stored as a chat message.
std::optional<IngestKind> ingest_kind_of(const OpenedPayload& payload) {
  if (std::holds_alternative<ReceiptFrame>(payload)) return IngestKind::receipts;
  if (std::holds_alternative<RedactionPayload>(payload)) return IngestKind::redaction;
  if (std::holds_alternative<BridgeClaimPayload>(payload)) return IngestKind::bridge_claim;
  return std::nullopt;
}

// An entry with an empty apply counts as unregistered. The result points into the table, which
// must outlive it.
const IngestKindHandler* handler_for(const IngestKindTable* table, IngestKind kind) {
  if (!table) return nullptr;
  for (const auto& handler : table->handlers) {
    if (handler.kind == kind && handler.apply) return &handler;
  }
  return nullptr;
}

}  // namespace venlox::engine::messages
