/*
 * Gathers the handlers for received edits, redactions, receipts and claims into one table, built
 * once on the first call and then shared by reference with later callers.
 */
#include "venlox/engine/ingest_kind_table.hpp"

#include "venlox/engine/discord_claim/claim_ingest.hpp"
#include "venlox/engine/message_changes/received_changes.hpp"
#include "venlox/engine/reading/received_receipts.hpp"

namespace venlox::engine {

const messages::IngestKindTable& engine_ingest_kinds() {
  static const messages::IngestKindTable table{
      .handlers = {message_changes::received_edit_handler(), message_changes::received_redaction_handler(),
                   reading::received_receipts_handler(), discord_claim::claim_ingest_handler()}};
  return table;
}

}  // namespace venlox::engine
