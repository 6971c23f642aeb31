#pragma once
// Reads beside the conversation pages: the live-reply summary of each thread of a
// conversation, the replies of one thread oldest first, and the newest message of each of
// a list of conversations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/engine/reading/message_records.hpp"

namespace venlox::engine::reading {

struct ThreadSummary {
  std::string thread_id;
  std::int64_t reply_count = 0;
  std::optional<std::string> last_reply_at;
  friend bool operator==(const ThreadSummary&, const ThreadSummary&) = default;
};

core::CoreResult<std::vector<ThreadSummary>> thread_summaries(core::db::Connection& db,
                                                              const std::string& conversation_id);

// The replies of the thread, oldest first, kept to the conversation the thread lives in:
// its root's, or when the root is not stored, its earliest reply's. A member of another
// conversation cannot slip rows into the thread by naming its root.
core::CoreResult<std::vector<core::db::MessageRecord>> thread_messages(core::db::Connection& db,
                                                                       const std::string& thread_id);

// The newest row of each conversation, in the order of the (distinct) ids given; a
// conversation without a readable row is left out.
core::CoreResult<std::vector<core::db::MessageRecord>> last_messages(core::db::Connection& db,
                                                                     const std::vector<std::string>& conversation_ids);

boost::asio::awaitable<core::CoreResult<std::vector<ThreadSummary>>> list_thread_summaries(
    std::shared_ptr<core::AppState> state, std::string conversation_id);
boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> read_thread_messages(
    std::shared_ptr<core::AppState> state, std::string thread_id);
// An empty list is answered at once, signed in or not; repeated ids are looked up once.
boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> read_last_messages(
    std::shared_ptr<core::AppState> state, std::vector<std::string> conversation_ids);

}  // namespace venlox::engine::reading
