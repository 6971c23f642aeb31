#pragma once
// Which of a conversation's generations this device holds a group for, from a given one up
// to the generation it uses: the first that holds one, none, or the first that does not
// read (a join must not go over a group it cannot see into).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "grovekit/group.hpp"
#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine::mls {

struct GenerationFound {
  std::int64_t generation = 0;
  grovekit::MlsGroup group;
};
struct GenerationUnreadable {
  std::int64_t generation = 0;
  std::string error;
};
struct NoGenerationFound {};
using GenerationScan = std::variant<NoGenerationFound, GenerationFound, GenerationUnreadable>;

// Loads (conversation, g) for g from `from` to the stored generation, inclusive.
GenerationScan find_mls_group_generation(core::db::Connection& db, std::string_view conversation_id,
                                         std::int64_t from);

}  // namespace venlox::engine::mls
