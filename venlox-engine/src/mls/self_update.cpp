/*
 * Builds commits that rotate this device's own leaf and keeps, per conversation, the time of the
 * last rotation. That time plus a delay derived from the conversation id decides when the next one
 * is due. Building a rotation only stages it and returns the serialized bytes; recording it is a
 * separate call, so a rotation that never got through need not count as done. A change of
 * generation clears the record and forgets the old group.
 */
#include "venlox/engine/mls/self_update.hpp"

#include <fmt/core.h>

#include "grovekit/framing.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"
#include "engine_common.hpp"

namespace venlox::engine::mls {

namespace {

// These are the standard 64-bit FNV offset basis and prime. Changing either shifts the due time of
// existing conversations.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

// Hashes the id with FNV-1a, so a conversation gets the same delay after each restart without
// anything being stored, while different conversations spread out. The result lies between 0 and
// kSelfUpdateJitterSpan - 1.
std::uint64_t self_update_jitter(std::string_view conversation_id) {
  std::uint64_t hash = kFnvOffset;
  for (const char c : conversation_id) {
    // The cast matters for bytes above 0x7F. Where char is signed, 0xE9 would otherwise widen to
    // 0xFFFFFFFFFFFFFFE9 and give a different hash than on platforms with unsigned char.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnvPrime;
  }
  return hash % kSelfUpdateJitterSpan;
}

// Without a recorded time the rotation is due at once. Otherwise it falls due when the interval
// plus the jitter has fully passed, the exact moment included. If the clock was set back before
// last_at, the difference is negative and nothing is due.
bool self_update_due(std::string_view conversation_id, std::optional<std::chrono::system_clock::time_point> last_at,
                     std::chrono::system_clock::time_point now) {
  if (!last_at) return true;
  const auto delay = std::chrono::seconds(kSelfUpdateIntervalSeconds) +
                     std::chrono::seconds(static_cast<std::int64_t>(self_update_jitter(conversation_id)));
  return now - *last_at >= delay;
}

// A missing row, a failed query and an unparsable timestamp all give an empty result, which
// self_update_due treats as due. Trouble reading the record thus leads to an early rotation, not a
// skipped one.
std::optional<std::chrono::system_clock::time_point> last_self_update_at(core::db::Connection& db,
                                                                         std::string_view conversation_id) {
  auto stmt = db.prepare("SELECT last_at FROM mls_self_update WHERE conversation_id = ?1", {conversation_id});
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto text = stmt->text(0);
  if (!text) return std::nullopt;
  auto parsed = parse_db_timestamp(*text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed->instant);
}

// Keeps one row per conversation and overwrites it on later rotations. A failed write is only
// logged; the older time then stays in force, so the next check may find the rotation due again.
void record_self_update(core::db::Connection& db, std::string_view conversation_id, std::uint64_t epoch) {
  // This text is what last_self_update_at later parses, so the two formats have to stay
  // compatible.
  const std::string now = to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  auto written = db.execute(
      "INSERT INTO mls_self_update (conversation_id, last_epoch, last_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(conversation_id) DO UPDATE SET last_epoch = excluded.last_epoch, last_at = excluded.last_at",
      {conversation_id, static_cast<std::int64_t>(epoch), std::string_view(now)});
  if (!written) {
    core::diag_logf("[mls] self-update: recording rotation for {} failed: {}", conversation_id,
                    written.error().display());
  }
}

// Loads the group of the currently recorded generation. Any outcome other than a loaded group
// gives an empty result, so callers can also use this to test whether a local group exists.
std::optional<grovekit::Ciphersuite> group_ciphersuite(core::db::Connection& db, std::string_view conversation_id) {
  LoadOutcome loaded = load_mls_group(db, conversation_id, load_mls_generation(db, conversation_id));
  auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  if (group == nullptr) return std::nullopt;
  return group->ciphersuite();
}

// An empty optional means there is no usable local group, which is not treated as an error. An
// error means that a step failed after the group was loaded. A value holds the commit, now staged,
// and the epoch it is based on.
core::CoreResult<std::optional<SelfUpdateOutcome>> self_update_group(core::db::Connection& db,
                                                                     core::SignerCache& signers,
                                                                     std::string_view conversation_id,
                                                                     std::int64_t generation) {
  auto ready = require_mls_group(db, signers, conversation_id, generation);
  if (!ready) {
    core::diag_logf("[mls] self-update: no usable local group for {}: {}", conversation_id, ready.error().display());
    return std::optional<SelfUpdateOutcome>{};
  }
  grovekit::MlsGroup& group = ready->group;
  keep_epoch_kek(db, group);
  // A commit left over from earlier is cleared first, so the new one is built from a group with
  // nothing pending.
  if (auto dropped = drop_unsettled_commit(db, group, conversation_id, "self-update"); !dropped) {
    return std::unexpected(failure(fmt::format("clear pending: {}", dropped.error())));
  }
  // Read before staging, because the outcome must carry the epoch the commit builds on, not the
  // one it leads to.
  const std::uint64_t epoch = group.epoch();
  // No own proposals are listed: the commit rests on the forced update and takes in proposals that
  // are already pending.
  grovekit::CommitOptions options;
  options.force_self_update = true;
  options.consume_pending_proposals = true;
  MlsKvStorage storage(db);
  auto psks = grovekit::load_commit_psks(group, storage, options);
  if (!psks) return std::unexpected(failure(fmt::format("self-update load_psks: {}", psks.error().message())));
  auto built = grovekit::build_commit(group, options, std::move(*psks), *ready->signer);
  if (!built) return std::unexpected(failure(fmt::format("self-update build: {}", built.error().message())));
  auto staged = stage_commit_recorded(db, group, std::move(*built));
  if (!staged) return std::unexpected(failure(fmt::format("self-update stage: {}", staged.error())));
  auto commit = grovekit::encode_mls_message(staged->commit);
  if (!commit) return std::unexpected(failure(fmt::format("self-update commit serialize: {}", commit.error().display())));
  SelfUpdateOutcome outcome{std::move(*commit), epoch, std::nullopt};
  if (staged->group_info) {
    auto info = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, std::move(*staged->group_info)});
    if (!info) return std::unexpected(failure(fmt::format("self-update group_info serialize: {}", info.error().display())));
    outcome.group_info = std::move(*info);
  }
  return std::optional<SelfUpdateOutcome>{std::move(outcome)};
}

// Records the new generation before the old group is forgotten. With no open connection it returns
// early and forgets nothing.
core::asio::awaitable<void> advance_generation(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                               std::int64_t previous_generation, std::int64_t new_generation) {
  core::DatabaseSlot& slot = *state->db();
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    record_mls_generation(*slot.connection, conversation_id, new_generation);
    // Without a record the new generation's first rotation is due at the next check.
    auto cleared = slot.connection->execute("DELETE FROM mls_self_update WHERE conversation_id = ?1",
                                            {std::string_view(conversation_id)});
    if (!cleared) {
      core::diag_logf("[mls] self-update: clearing rotation for {} failed: {}", conversation_id,
                      cleared.error().display());
    }
  }
  // The database turn ended with the block above, so the slot is not held while the old group is
  // forgotten. The result is deliberately ignored.
  auto forget_call = forget_group(*state, conversation_id, previous_generation);
  (void)co_await std::move(forget_call);
}

}  // namespace venlox::engine::mls
