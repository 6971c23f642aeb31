#include "venlox/engine/mls/group_generation_scan.hpp"

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {

GenerationScan find_mls_group_generation(core::db::Connection& db, std::string_view conversation_id,
                                         std::int64_t from) {
  const std::int64_t stored = load_mls_generation(db, conversation_id);
  for (std::int64_t g = from; g <= stored; ++g) {
    LoadOutcome loaded = load_mls_group(db, conversation_id, g);
    if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
      return GenerationUnreadable{g, std::move(unreadable->error)};
    }
    if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) return GenerationFound{g, std::move(*group)};
  }
  return NoGenerationFound{};
}

}  // namespace venlox::engine::mls
