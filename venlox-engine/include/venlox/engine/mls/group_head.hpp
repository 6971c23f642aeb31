#pragma once
// Where a conversation's local group stands, read without loading it (its stored group
// context and group state only), and the cache of the GroupInfo heads last known to be
// published, which lets the publication check skip a delivery-service read.
#include <cstdint>
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

struct GroupHead {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
  bool has_pending_commit = false;
  friend bool operator==(const GroupHead&, const GroupHead&) = default;
};

// None when the group was never stored or its records do not read.
std::optional<GroupHead> peek_group_head(core::db::Connection& db, std::string_view conversation_id,
                                         std::int64_t generation);

std::optional<core::GroupPosition> published_head_get(core::MlsSlots& slots, std::string_view conversation_id);
void published_head_put(core::MlsSlots& slots, std::string_view conversation_id, std::int64_t generation,
                        std::uint64_t epoch);

// The (generation, epoch) that sealed a public or private MLS message: the epoch it carries
// and the generation its group id names (0 without one); none for anything else.
std::optional<core::GroupPosition> peek_sealing_head(crypto::ByteView message);

}  // namespace venlox::engine::mls
