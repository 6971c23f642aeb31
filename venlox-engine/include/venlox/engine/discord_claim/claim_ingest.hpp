#pragma once
// The chat bridge's identity claim records as the ingest hands them on (registered in
// venlox/engine/ingest_kind_table.hpp). A record belongs to the group whose channel carried
// it; in a conversation that is no channel of a group (a direct message) it names no group
// and is dropped with a log line.
#include "venlox/engine/messages/ingest_kinds.hpp"

namespace venlox::engine::discord_claim {

// Kind `bridge_claim`, named "claim": the record is kept for the group (claim_store.hpp).
messages::IngestKindHandler claim_ingest_handler();

}  // namespace venlox::engine::discord_claim
