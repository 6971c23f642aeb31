#pragma once
// Who received and who read each message of a conversation, and this user's own reading:
// marking messages read queues one owed read receipt per message of somebody else (all in
// one transaction, with one time) and starts the send of the conversation's owed receipts.
// The "send_read_receipts" preference turns both directions off.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::reading {

struct MessageReceipts {
  std::string message_id;
  std::vector<std::string> delivered_by;     // ascending `at`
  std::vector<std::string> read_by;          // ascending `at`
  std::map<std::string, std::string> read_at;  // reader -> time of the read
  friend bool operator==(const MessageReceipts&, const MessageReceipts&) = default;
};

// Per message of the conversation that has receipts, ascending by message id; empty while
// the user keeps receipts off.
core::CoreResult<std::vector<MessageReceipts>> conversation_receipts(core::db::Connection& db,
                                                                     const std::string& conversation_id);

// Queues a read receipt for each id (an id already owed keeps its earlier time); nothing
// while receipts are off. All or nothing.
core::CoreResult<void> record_owed_read_receipts(core::db::Connection& db, const std::string& conversation_id,
                                                 const std::vector<std::string>& message_ids, const std::string& at);

boost::asio::awaitable<core::CoreResult<std::vector<MessageReceipts>>> get_conversation_receipts(
    std::shared_ptr<core::AppState> state, std::string conversation_id);

// Marks the messages of others among `message_ids` read and, when any was, starts sending
// the conversation's owed receipts after the database slot is released. An empty list is
// answered at once, signed in or not.
boost::asio::awaitable<core::CoreResult<void>> mark_messages_read(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id, std::string user_id,
                                                                  std::vector<std::string> message_ids);

}  // namespace venlox::engine::reading
