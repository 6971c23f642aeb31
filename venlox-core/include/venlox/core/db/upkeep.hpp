#pragma once
// Background upkeep of an open account database, in bounded steps that take the database
// slot's lock afresh for each step and yield between steps, so commands interleave:
// the search-index upkeep (check, repair, reindex, backfill) and the free-page reclaim. The
// index's check reads the whole index: it runs on the reader when one is given, the slot
// free meanwhile (venlox/core/db/reading_connection.hpp), else under the slot's lock. The
// search-index upkeep begins only once the slot's upkeep gate is open
// (venlox/core/db/upkeep_gate.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/reading_connection.hpp"
#include "venlox/core/db/slot.hpp"

namespace venlox::core::db {

inline constexpr std::int64_t kReclaimStepPages = 250;

enum class UpkeepOutcome { Skipped, Checked, Repaired, Reset };
std::string_view upkeep_outcome_name(UpkeepOutcome outcome);

// The task bodies; each ends as soon as the slot is empty and logs its own failures.
boost::asio::awaitable<void> search_index_upkeep(std::shared_ptr<DatabaseSlot> slot,
                                                 std::optional<ReadingConnection> reader = std::nullopt);
boost::asio::awaitable<void> free_page_reclaim(std::shared_ptr<DatabaseSlot> slot);

// Start the tasks on the runtime and return at once.
void spawn_search_index_upkeep(const boost::asio::any_io_executor& executor, std::shared_ptr<DatabaseSlot> slot,
                               std::optional<ReadingConnection> reader = std::nullopt);
void spawn_free_page_reclaim(const boost::asio::any_io_executor& executor, std::shared_ptr<DatabaseSlot> slot);

}  // namespace venlox::core::db
