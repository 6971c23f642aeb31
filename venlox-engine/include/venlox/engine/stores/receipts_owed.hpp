#pragma once
// Recording the delivered receipts this device owes for messages the ingest stored, and
// the user's choice whether receipts are sent at all. Sending and clearing owed rows is the
// receipts pass's.
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::stores {

// The `send_read_receipts` preference; on unless it is explicitly false (a missing row or
// key, unreadable JSON and a database error, which is logged, all count as on).
bool send_read_receipts_enabled(core::db::Connection& db);

// Stores one receipt of a reader for a message ("read" or "delivered"), once: only when
// `takes_receipts` (the conversation keeps receipts) and the user has receipts on. The
// ingest and the history import both store receipts through it.
core::CoreResult<void> record_receipt(core::db::Connection& db, std::string_view message_id, std::string_view reader_id,
                                      std::string_view kind, std::string_view at, bool takes_receipts);

// Owes a delivered receipt for the message unless the user turned receipts off; the first
// time owed stays. A failed insert makes sure the table exists and tries once more; a
// second failure is logged "[receipts] delivered receipt for {} not recorded: {}".
void owe_delivered_receipt(core::db::Connection& db, std::string_view conversation_id, std::string_view message_id);

}  // namespace venlox::engine::stores
