#pragma once
// Applying the parked changes of a message the moment a real row for it exists: a
// tombstone (authorised by the delivery service) or the author's own redaction deletes it,
// otherwise the author's newest edit (highest seq, then highest envelope id) replaces its
// text. Changes by anyone but the row's author never apply. Everything is looked up in the
// target's own conversation: a row of another conversation counts as absent.
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::stores::pending_change {

enum class Applied { none = 0, edited = 1, deleted = 2 };

// Leaves the changes in place while the target is absent or a loss placeholder; once it is
// real, applies what may apply and deletes every change of the target.
core::CoreResult<Applied> apply(core::db::Connection& db, std::string_view target_id, std::string_view conversation_id);

}  // namespace venlox::engine::stores::pending_change
