/*
 * Reads where a conversation's group stands, as a generation and an epoch, from three sources.
 * peek_group_head takes it from the stored rows, the published_head functions keep positions in a
 * map shared through MlsSlots and guarded by its mutex, and peek_sealing_head takes it from an
 * encoded message.
 */
#include "venlox/engine/mls/group_head.hpp"

#include <mutex>
#include <string>

#include "grovekit/codec.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/group_storage.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::mls {

// Reads just the group's context and state, not the whole group, so a head is no proof that
// load_mls_group would succeed. A failed read and a missing row both give none.
std::optional<GroupHead> peek_group_head(core::db::Connection& db, std::string_view conversation_id,
                                         std::int64_t generation) {
  const crypto::Bytes group_id = generation_label(conversation_id, generation);
  MlsKvStorage storage(db);
  auto context = grovekit::read_group_context(storage, group_id);
  if (!context || !*context) return std::nullopt;
  auto state = grovekit::read_group_state(storage, group_id);
  if (!state || !*state) return std::nullopt;
  const bool pending = std::holds_alternative<grovekit::PendingCommitState>(**state);
  return GroupHead{generation, (*context)->epoch, pending};
}

std::optional<core::GroupPosition> published_head_get(core::MlsSlots& slots, std::string_view conversation_id) {
  std::lock_guard lock(slots.published_heads_mutex);
  auto found = slots.published_heads.find(conversation_id);
  if (found == slots.published_heads.end()) return std::nullopt;
  return found->second;
}

// Replaces the entry without comparing, so a lower position can overwrite a higher one; deciding
// whether to record is up to the caller.
void published_head_put(core::MlsSlots& slots, std::string_view conversation_id, std::int64_t generation,
                        std::uint64_t epoch) {
  std::lock_guard lock(slots.published_heads_mutex);
  slots.published_heads.insert_or_assign(std::string(conversation_id), core::GroupPosition{generation, epoch});
}

std::optional<core::GroupPosition> peek_sealing_head(crypto::ByteView message) {
  grovekit::Reader reader(message);
  auto decoded = grovekit::decode_mls_message(reader);
  if (!decoded) return std::nullopt;
  // Points into decoded, which has to stay alive until the id is parsed below.
  const grovekit::Bytes* group_id = nullptr;
  std::uint64_t epoch = 0;
  if (const auto* plain = std::get_if<grovekit::PublicMessage>(&decoded->body)) {
    group_id = &plain->content.group_id;
    epoch = plain->content.epoch;
  } else if (const auto* sealed = std::get_if<grovekit::PrivateMessage>(&decoded->body)) {
    group_id = &sealed->group_id;
    epoch = sealed->epoch;
  } else {
    return std::nullopt;
  }
  // The id "c1#g2" gives generation 2 and a bare "c1" gives 0.
  const ParsedGroupId parsed = parse_mls_group_id(text::utf8_lossy(*group_id));
  return core::GroupPosition{parsed.generation, epoch};
}

}  // namespace venlox::engine::mls
