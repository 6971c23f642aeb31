#pragma once
// A group's claim records on this device: one row per accepted record in
// `discord_claim_record`, never updated or deleted (which claim holds is decided on read).
#include <cstdint>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/discord_claim/claim_records.hpp"

namespace venlox::engine::discord_claim {

// One insert-or-ignore: the rows written, 0 when the id is already there or a value breaks
// a column rule; other database errors are answered.
core::CoreResult<std::int64_t> store_claim_record(core::db::Connection& db, std::string_view group_id,
                                                  const ClaimRecord& record);

// The group's rows in the order the database gives them; a row of an unknown op is skipped,
// a column of the wrong type fails the whole read.
core::CoreResult<std::vector<ClaimRecord>> read_claim_records(core::db::Connection& db, std::string_view group_id);

// A claim frame's JSON text opened by message ingest: checked by the acceptance rules and
// kept; a record that does not pass or does not store is only logged, never failing ingest.
void record_received(core::db::Connection& db, const ClaimKeys& keys, std::string_view record_id,
                     std::string_view group_id, std::string_view poster_id, std::string_view json);

}  // namespace venlox::engine::discord_claim
