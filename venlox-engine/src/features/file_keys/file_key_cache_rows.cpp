/*
 * Reads and writes the file_key_cache table, which holds a conversation's key ring, the group
 * position it was wrapped at and, when set, the position of an owed rotation. A write whose ring
 * lacks an entry of the stored one is dropped without an error, and
 * clear_met_file_key_rotation_owed removes a mark only once the newest key in the ring has reached
 * it. The functions work on the connection they are given and take no lock, so a caller that needs
 * several of them to act as one step must hold the database throughout.
 */
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"

namespace venlox::engine::file_keys {

namespace {

// Keeps three outcomes apart: an error, an empty optional when the conversation has no row, and
// the row itself. The ring's length is not checked here; read_file_key_cache adds that.
core::CoreResult<std::optional<FileKeyCacheRow>> select_file_key_row(core::db::Connection& db,
                                                                     std::string_view conversation_id) {
  auto stmt = db.prepare(
      "SELECT keyring, wrapped_generation, wrapped_epoch, rotation_owed_generation, rotation_owed_epoch FROM "
      "file_key_cache WHERE conversation_id = ?1",
      {conversation_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // The column numbers 0 to 4 follow the order of the SELECT list, so the two must change
  // together.
  auto keyring = stmt->bytes(0);
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  FileKeyCacheRow out{.keyring = crypto::SecretBytes::adopt(std::move(*keyring)), .wrapped = {}, .rotation_owed = {}};
  auto generation = stmt->integer(1);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto epoch = stmt->integer(2);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  out.wrapped = conversation_keys::stored_position(*generation, *epoch);
  auto owed_generation = stmt->optional_integer(3);
  if (!owed_generation) return std::unexpected(std::move(owed_generation.error()));
  auto owed_epoch = stmt->optional_integer(4);
  if (!owed_epoch) return std::unexpected(std::move(owed_epoch.error()));
  // A mark counts only when both halves are set; if either is NULL the row reads as owing nothing.
  if (*owed_generation && *owed_epoch) out.rotation_owed = conversation_keys::stored_position(**owed_generation, **owed_epoch);
  return out;
}

// Whether every entry (key and mark) of `held` stands in `ring` as well. A ring only grows,
// so another device's ring that lacks one of ours was rotated from an older one and would
// lose a key that files may be sealed under.
bool keeps_every_key(crypto::ByteView ring, crypto::ByteView held) {
  const std::size_t entry = kRingEntrySize;
  // Order doesn't matter, only presence. If the held ring has entries A and B, then A, B, C passes
  // and A, C fails at B. An empty held ring is kept by any ring.
  for (std::size_t h = 0; h + entry <= held.size(); h += entry) {
    const crypto::ByteView wanted = held.subspan(h, entry);
    bool found = false;
    for (std::size_t r = 0; r + entry <= ring.size() && !found; r += entry) {
      found = std::equal(wanted.begin(), wanted.end(), ring.begin() + static_cast<std::ptrdiff_t>(r));
    }
    if (!found) return false;
  }
  return true;
}

core::CoreError file_key_cache_error(std::string_view what, const core::CoreError& error) {
  return core::CoreError::message(fmt::format("file key cache {}: {}", what, error.display()));
}

}  // namespace

core::CoreResult<std::optional<FileKeyCacheRow>> read_file_key_cache(core::db::Connection& db,
                                                                     std::string_view conversation_id) {
  auto row = select_file_key_row(db, conversation_id);
  if (!row) return std::unexpected(file_key_cache_error("read", row.error()));
  // A damaged ring is reported, never repaired or dropped: its keys may still be needed.
  if (*row) {
    if (auto checked = check_file_key_ring((*row)->keyring.view()); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return row;
}

core::CoreResult<void> write_file_key_cache(core::db::Connection& db, std::string_view conversation_id,
                                            crypto::ByteView keyring, core::GroupPosition wrapped) {
  // Reads the row without the length check, so a stored ring of odd length doesn't stop the write;
  // its whole entries must still be present in the new ring.
  auto current = select_file_key_row(db, conversation_id);
  if (!current) return std::unexpected(file_key_cache_error("write", current.error()));
  // Reports success although nothing was written, and the stored wrap position stays too. A caller
  // that must know which ring now stands has to read the row back.
  if (*current && !keeps_every_key(keyring, (*current)->keyring.view())) return {};
  // The update leaves the two owed columns alone, so storing a new ring does not by itself settle
  // an owed rotation.
  auto written = db.execute(
      "INSERT INTO file_key_cache (conversation_id, keyring, wrapped_generation, wrapped_epoch, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(conversation_id) DO UPDATE SET keyring = excluded.keyring, "
      "wrapped_generation = excluded.wrapped_generation, wrapped_epoch = excluded.wrapped_epoch, updated_at = "
      "excluded.updated_at",
      {conversation_id, core::db::Blob{keyring}, wrapped.generation, static_cast<std::int64_t>(wrapped.epoch)});
  if (!written) return std::unexpected(file_key_cache_error("write", written.error()));
  return {};
}

core::CoreResult<void> mark_file_key_rotation_owed(core::db::Connection& db, std::string_view conversation_id,
                                                   std::optional<core::GroupPosition> owed) {
  // Both values stay NULL when no position is given, which turns the same statement into a
  // clearing of the mark. The UPDATE creates no row, so for a conversation that isn't cached it
  // changes nothing and still succeeds.
  core::db::SqlValue generation = nullptr;
  core::db::SqlValue epoch = nullptr;
  if (owed) {
    generation = owed->generation;
    epoch = static_cast<std::int64_t>(owed->epoch);
  }
  auto marked = db.execute(
      "UPDATE file_key_cache SET rotation_owed_generation = ?2, rotation_owed_epoch = ?3 WHERE conversation_id = ?1",
      {conversation_id, generation, epoch});
  if (!marked) return std::unexpected(file_key_cache_error("owed-mark", marked.error()));
  return {};
}

core::CoreResult<void> clear_met_file_key_rotation_owed(core::db::Connection& db, std::string_view conversation_id) {
  auto row = read_file_key_cache(db, conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->rotation_owed) return {};
  // Needs a ring with at least one entry, which the checked read above guarantees. Generations are
  // compared first, then epochs: a newest mark of (2, 5) clears an owed (2, 5) or (1, 9) and keeps
  // an owed (2, 6).
  const core::GroupPosition newest = newest_ring_mark((*row)->keyring.view());
  // The comparison is repeated in the statement so the row it clears is the row it judged.
  auto cleared = db.execute(
      "UPDATE file_key_cache SET rotation_owed_generation = NULL, rotation_owed_epoch = NULL WHERE conversation_id = "
      "?1 AND (rotation_owed_generation < ?2 OR (rotation_owed_generation = ?2 AND rotation_owed_epoch <= ?3))",
      {conversation_id, newest.generation, static_cast<std::int64_t>(newest.epoch)});
  if (!cleared) return std::unexpected(file_key_cache_error("owed-mark", cleared.error()));
  return {};
}

}  // namespace venlox::engine::file_keys
