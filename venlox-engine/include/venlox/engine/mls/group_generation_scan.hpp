#pragma once
// Whether a conversation holds a stored group this device cannot read between a given
// generation and the generation it uses: a join or a welcome's adoption must not go over
// a group it cannot see into.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine::mls {

struct GenerationUnreadable {
  std::int64_t generation = 0;
  std::string error;
};

// Loads (conversation, g) for every g from min(generation, stored) to max(generation,
// stored), in ascending order; the first that fails to load, or none. Generations with a
// readable group or none at all are skipped: only those with stored rows are visited, so a
// far-off generation costs no more than a near one.
std::optional<GenerationUnreadable> find_mls_group_generation(core::db::Connection& db,
                                                              std::string_view conversation_id,
                                                              std::int64_t generation);

}  // namespace venlox::engine::mls
