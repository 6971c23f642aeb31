#pragma once
// The last step of every read that hands stored messages to the interface: this device's
// own unconfirmed edits laid over the stored rows, and each sender's names from the user
// cache (refreshed from the directory when missing or old). Also the page reply's record.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/message_row.hpp"
#include "venlox/core/ds/message_cursor.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/reading/user_cache.hpp"

namespace venlox::engine::reading {

// A page of records newest first, and where the next page in the read's direction starts.
struct MessagePage {
  std::vector<core::db::MessageRecord> messages;
  std::optional<core::MessageCursor> next_cursor;
};

core::CoreError not_signed_in();

// Lays each queued edit of `outbox_edit` over the record of its target, unless that record
// is deleted or a placeholder: the edit's content, its time as "edited_at", its state as
// "edit_state" and its preview accepted against the edited content.
core::CoreResult<void> overlay_pending_edits(core::db::Connection& db, std::vector<core::db::MessageRecord>& records);

// The overlay under the database slot (then released), then the senders' names. An empty
// list is answered at once, signed in or not.
boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> finish_message_records(
    std::shared_ptr<core::AppState> state, std::vector<core::db::MessageRecord> records,
    std::chrono::milliseconds name_limit = kNameRefreshLimit);

}  // namespace venlox::engine::reading
