#pragma once
// What the ingest commands do between decoding and encoding: one guarded ingest pass of
// the conversation, then the news of that pass, for each conversation the newest
// unread message of another member, the oldest of them first. The delivery service's reachability
// flag follows the outcome.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/message_row.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/reading/news.hpp"

namespace venlox::engine {

// The rows of the fresh unread messages of the batches, ascending by (sent_at, id); a row
// that cannot be mapped is left out.
core::CoreResult<std::vector<core::db::MessageRecord>> read_news_rows(core::db::Connection& db,
                                                                      const std::string& user_id,
                                                                      const std::vector<reading::NewsBatch>& batches);

// The channel map: which conversation a channel's messages live in, as the catch-up read
// named it (emptied whole once it holds more than its bound). The voice key step shares it.
std::optional<std::string> mapped_channel(core::AppState& state, const std::string& channel_id);
void map_channel(core::AppState& state, const std::string& channel_id, const std::string& conversation_id);

boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_channel_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string channel_id);
boost::asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_dm_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string dm_channel_id);

}  // namespace venlox::engine
