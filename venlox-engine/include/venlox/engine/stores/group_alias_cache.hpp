#pragma once
// The alias names this device last read for each group (group_alias_cache), kept so a
// group message's sender can be named as the group shows them without asking the server.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine {

struct CachedAliasName {
  std::string user_id;
  std::optional<std::string> display_name;  // none: no row is written for this member
};

// Replaces the group's rows with the named members of `aliases`, every row under
// `group_id`; a later entry for the same member wins. The delete and the inserts land
// together: when any statement fails, the group keeps the names it had and the error of
// that statement comes back.
core::CoreResult<void> refresh_group_alias_cache(core::db::Connection& db, std::string_view group_id,
                                                 const std::vector<CachedAliasName>& aliases);

// The cached name of a member in a group; none when no row exists.
core::CoreResult<std::optional<std::string>> cached_group_alias_name(core::db::Connection& db,
                                                                     std::string_view group_id,
                                                                     std::string_view user_id);

}  // namespace venlox::engine
