#pragma once
// The edits and deletes other members' clients send, as the ingest hands them on (registered
// in venlox/engine/ingest_kind_table.hpp). Either applies to a message of the envelope's own
// conversation and only when the message's sender sent the change. A change whose message has
// not arrived yet (or arrived as a placeholder) is parked until it does. An edit that would
// make a message carry more than a sent one may, or whose text is not UTF-8, is not applied.
#include "venlox/engine/messages/ingest_kinds.hpp"

namespace venlox::engine::message_changes {

// Kind `edit`, named "edit": the target's new content, link preview and edit time.
messages::IngestKindHandler received_edit_handler();
// Kind `redaction`, named "redaction": the target is tombstoned.
messages::IngestKindHandler received_redaction_handler();

}  // namespace venlox::engine::message_changes
