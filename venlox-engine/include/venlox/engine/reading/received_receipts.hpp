#pragma once
// The delivered and read receipts other members send, as the ingest hands them on (registered
// in venlox/engine/ingest_kind_table.hpp). They are kept only for messages of the envelope's
// own conversation, only in a pass that records receipts (a direct conversation) and only
// while the user sends receipts; this user's own frames, read back, are not kept.
#include "venlox/engine/messages/ingest_kinds.hpp"

namespace venlox::engine::reading {

// Kind `receipts`, named "receipts": a row of `message_receipt` per message and reader.
messages::IngestKindHandler received_receipts_handler();

}  // namespace venlox::engine::reading
