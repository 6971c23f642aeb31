#pragma once
// What an opened envelope carries, by kind, and who applies it. The ingest opens every
// envelope and stores the chat messages itself; an edit (an envelope kind of its own) and the
// tagged payloads of a message envelope (a redaction, peers' receipts, the chat bridge's
// identity claim) go to the handler the feature that owns the kind registered for it. The
// engine writes its table down in one place (venlox/engine/ingest_kind_table.hpp) and hands it
// to every batch in the batch's context. A kind no handler is registered for is taken as the
// ingest takes a kind it does not know: an edit envelope is left unopened, and a tagged
// payload is read as an ordinary chat message.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/messages/opened_payload.hpp"

namespace venlox::engine::messages {

enum class IngestKind : std::uint8_t {
  edit,          // an "edit" envelope: the new content of one of the sender's messages
  redaction,     // a message envelope deleting one of the sender's messages
  receipts,      // a message envelope with a member's delivered or read receipts
  bridge_claim,  // a message envelope with the chat bridge's identity claim record
};

std::string_view ingest_kind_name(IngestKind kind);

// The kind a message envelope's payload is handled as; none for an ordinary chat message.
std::optional<IngestKind> ingest_kind_of(const OpenedPayload& payload);

// What a handler is given, once the envelope opened and was marked opened: the envelope, who
// sealed it, what it carries (for an edit: the framed message) and the batch's context.
struct OpenedEnvelope {
  const EnvelopeItem& item;
  const std::string& sender;
  const OpenedPayload& payload;
  const OpenContext& context;
};

// Applies what the envelope carries, inside its savepoint. An error is a write that failed:
// the envelope is rolled back and tried again on a later pass.
using ApplyOpened = std::function<core::CoreResult<void>(core::db::Connection&, const OpenedEnvelope&)>;

struct IngestKindHandler {
  IngestKind kind = IngestKind::edit;
  std::string name;  // what the log calls the write ("edit", "receipts", ...)
  ApplyOpened apply;
};

struct IngestKindTable {
  std::vector<IngestKindHandler> handlers;
};

// The first handler registered for `kind`; none without a table or without such a handler.
const IngestKindHandler* handler_for(const IngestKindTable* table, IngestKind kind);

}  // namespace venlox::engine::messages
