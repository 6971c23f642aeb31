#pragma once
// The time of each conversation's latest local message, for ordering lists by activity.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// Ids asked per statement; more ids take more statements.
inline constexpr std::size_t kLatestSentAtBatch = 500;

// The greatest `sent_at` text of the `message` rows of each listed conversation, as
// stored; a conversation without messages is absent. The first failing statement ends
// the read with its error.
core::CoreResult<std::map<std::string, std::string>> latest_sent_at_by_conversation(
    core::db::Connection& db, const std::vector<std::string>& conversation_ids);

}  // namespace venlox::engine::message_store
