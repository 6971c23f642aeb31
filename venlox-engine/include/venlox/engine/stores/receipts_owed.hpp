#pragma once
// Recording the delivered receipts this device owes for messages the ingest stored, and
// the user's choice whether receipts are sent at all. Sending and clearing owed rows is the
// receipts pass's.
#include <string_view>

#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine::stores {

// The `send_read_receipts` preference; on unless it is explicitly false (a missing row or
// key, unreadable JSON and a database error, which is logged, all count as on).
bool send_read_receipts_enabled(core::db::Connection& db);

// Owes a delivered receipt for the message unless the user turned receipts off; the first
// time owed stays. A failed insert makes sure the table exists and tries once more; a
// second failure is logged "[receipts] delivered receipt for {} not recorded: {}".
void owe_delivered_receipt(core::db::Connection& db, std::string_view conversation_id, std::string_view message_id);

}  // namespace venlox::engine::stores
