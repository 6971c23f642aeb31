#pragma once
// The JSON forms of what the reading commands answer: a message record (members in their
// fixed order, "sender_display_name", "send_state", "edit_state" and "origin" left out when
// absent), a page, a thread summary and a message's receipts.
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/engine/reading/message_records.hpp"
#include "venlox/engine/reading/receipts.hpp"
#include "venlox/engine/reading/threads.hpp"

namespace venlox::commands {

api::ordered_json message_record_json(const core::db::MessageRecord& record);
api::ordered_json message_records_json(const std::vector<core::db::MessageRecord>& records);
api::ordered_json message_page_json(const engine::reading::MessagePage& page);
api::ordered_json thread_summaries_json(const std::vector<engine::reading::ThreadSummary>& summaries);
api::ordered_json receipts_json(const std::vector<engine::reading::MessageReceipts>& receipts);

}  // namespace venlox::commands
