/*
 * Reads one conversation's cached pin key, with the group position it was wrapped at, from
 * pin_key_cache. A failed prepare, step or column read comes back as the error, while a missing
 * row is a successful empty result.
 */
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"

#include "venlox/engine/conversation_keys/key_state.hpp"

namespace venlox::engine::conversation_keys {

core::CoreResult<std::optional<PinKeyCacheRow>> load_cached_pin_key(core::db::Connection& db,
                                                                    std::string_view conversation_id) {
  auto stmt = db.prepare("SELECT kpin, wrapped_generation, wrapped_epoch FROM pin_key_cache WHERE conversation_id = ?1",
                         {conversation_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto kpin = stmt->bytes(0);
  if (!kpin) return std::unexpected(std::move(kpin.error()));
  // The key bytes move into SecretBytes before the other columns are read, so an early return
  // below does not leave them in a plain buffer.
  auto secret = crypto::SecretBytes::adopt(std::move(*kpin));
  auto generation = stmt->integer(1);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto epoch = stmt->integer(2);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  return PinKeyCacheRow{.kpin = std::move(secret), .wrapped = stored_position(*generation, *epoch)};
}

}  // namespace venlox::engine::conversation_keys
