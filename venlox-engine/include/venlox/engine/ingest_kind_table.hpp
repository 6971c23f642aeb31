#pragma once
// Who applies what an opened envelope carries, in one place (messages/ingest_kinds.hpp). The
// ingest stores chat messages itself; every other kind goes to the feature that owns it:
//
//   1. edit          message_changes/   the sender's new content of one of its messages
//   2. redaction     message_changes/   the sender's delete of one of its messages
//   3. receipts      reading/           members' delivered and read receipts
//   4. bridge claim  discord_claim/     the chat bridge's identity claim records
//
// Each kind has one handler, so the order only says where to look. The engine's ingest hands
// this table to every batch it stores (before_merge.hpp); a kind left out of it would be taken
// as one the ingest does not know.
#include "venlox/engine/messages/ingest_kinds.hpp"

namespace venlox::engine {

// The handlers in the order above, made once.
const messages::IngestKindTable& engine_ingest_kinds();

}  // namespace venlox::engine
