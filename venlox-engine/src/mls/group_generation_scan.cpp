#include "venlox/engine/mls/group_generation_scan.hpp"

#include <algorithm>

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {

std::optional<GenerationUnreadable> find_mls_group_generation(core::db::Connection& db,
                                                              std::string_view conversation_id,
                                                              std::int64_t generation) {
  const std::int64_t stored = load_mls_generation(db, conversation_id);
  const std::int64_t lo = std::min(generation, stored);
  const std::int64_t hi = std::max(generation, stored);
  for (std::int64_t g = lo; g <= hi; ++g) {
    LoadOutcome loaded = load_mls_group(db, conversation_id, g);
    if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
      return GenerationUnreadable{g, std::move(unreadable->error)};
    }
  }
  return std::nullopt;
}

}  // namespace venlox::engine::mls
