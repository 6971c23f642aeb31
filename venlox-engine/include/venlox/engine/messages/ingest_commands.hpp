#pragma once
// What the ingest commands do between decoding and encoding: one guarded ingest pass of
// the conversation, then the news of that pass, for each notification scope the newest
// unread message of another member, newest first. The delivery service's reachability
// flag follows the outcome.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/message_row.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::messages {

// The news log's current change number, noted before a pass.
std::uint64_t note_news_change(core::AppState& state);

// Takes the log's entries of the conversation noted at or after `noted` and answers, per
// scope, the newest message not from `user_id`, not deleted, readable, not imported and
// past the conversation's read cursor; newest first.
core::CoreResult<std::vector<core::db::MessageRecord>> read_conversation_news(core::AppState& state,
                                                                              core::db::Connection& db,
                                                                              const std::string& conversation_id,
                                                                              const std::string& user_id,
                                                                              std::uint64_t noted);

boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_channel_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string channel_id);
boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_dm_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string dm_channel_id);

}  // namespace venlox::engine::messages
