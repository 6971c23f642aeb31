/*
 * Keeps the file KEKs of a group's recent epochs in the database, because the MLS exporter yields
 * a secret just for the epoch the group is at. Writing is best effort: failures are logged and the
 * caller carries on.
 */
#include "venlox/engine/mls/kek_history.hpp"

#include <string>

#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::mls {

void keep_epoch_kek(core::db::Connection& db, const grovekit::MlsGroup& group) {
  const std::string group_id = text::utf8_lossy(group.group_id());
  const std::uint64_t epoch = group.epoch();
  // The secret wipes itself on every path out of here.
  auto kek = grovekit::export_secret(group, kFileKekLabel, {}, kFileKekSize);
  if (!kek) {
    core::diag_logf("[file-keys] could not export the KEK of {} at epoch {}: {}", group_id, epoch,
                    kek.error().message());
    return;
  }
  const auto stored_epoch = static_cast<std::int64_t>(epoch);
  // An insert that conflicts with an existing row leaves that row as it is and still counts as
  // success, so the pruning below runs either way.
  auto kept = db.execute("INSERT OR IGNORE INTO file_kek_history (mls_group_id, epoch, kek) VALUES (?1, ?2, ?3)",
                         {std::string_view(group_id), stored_epoch, core::db::Blob{kek->view()}});
  if (kept) {
    // Prunes by epoch number, not by the age of the row: with a limit of 3 and epochs 4 to 7
    // stored, epoch 4 goes.
    kept = db.execute(
        "DELETE FROM file_kek_history WHERE mls_group_id = ?1 AND epoch NOT IN (SELECT epoch FROM file_kek_history "
        "WHERE mls_group_id = ?1 ORDER BY epoch DESC LIMIT ?2)",
        {std::string_view(group_id), static_cast<std::int64_t>(kKeptKeksPerGroup)});
  }
  if (!kept) {
    core::diag_logf("[file-keys] could not keep the KEK of {} at epoch {}: {}", group_id, epoch,
                    kept.error().display());
  }
}

// A missing row and a database error both come back as none. The epoch is cast to signed the same
// way as on writing, so the lookup matches.
std::optional<crypto::SecretBytes> read_epoch_kek(core::db::Connection& db, std::string_view mls_group_id,
                                                  std::uint64_t epoch) {
  auto stmt = db.prepare("SELECT kek FROM file_kek_history WHERE mls_group_id = ?1 AND epoch = ?2",
                         {mls_group_id, static_cast<std::int64_t>(epoch)});
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto kek = stmt->bytes(0);
  if (!kek) return std::nullopt;
  return crypto::SecretBytes::adopt(std::move(*kek));
}

}  // namespace venlox::engine::mls
