#pragma once
// The names of conversations as last listed, so that search and export can name a channel
// by its id without asking the delivery service. Best effort and disposable: a missing row
// only means that a channel is shown by its id.
#include <cstddef>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::engine {

// Inserts or refreshes each row (its `updated_at` set to now), in one transaction with a
// savepoint per row: a row that fails is rolled back alone and skipped, the others land
// with the one commit. Rows not named are left as they are. Answers how many rows landed
// (none when the transaction itself cannot be opened or committed).
std::size_t write_conversation_cache_rows(core::db::Connection& db,
                                          const std::vector<core::ConversationCacheEntry>& rows);

}  // namespace venlox::engine
