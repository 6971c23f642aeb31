// Storing one epoch run: chunks of up to a thousand envelopes per transaction, a savepoint per envelope,
// and the search words of a chunk's messages indexed together just before it commits.
#include <span>

#include <fmt/core.h>

#include "venlox/core/db/search_index.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::messages {

namespace {

using stores::OpenFailure;
using stores::OpenReason;

// The envelope's id was already known or opened. Nothing is written, and it appears in none of the
// batch's outcome lists.
struct Skipped {};
// The same message under another id, or under a ratchet key already used; its ref is reported
// among the replays.
struct Replayed {};
// Fails before open_envelope runs, so the group in memory has not moved and can still be used.
struct SavepointNotOpened {
  std::string error;
};
// The envelope was opened but its savepoint would not release, so its writes were undone while the
// group in memory may be a step ahead of the database.
struct ReleaseFailed {
  std::string error;
};
// A storage error whose savepoint was rolled back, or a group that could not be loaded again for
// the second try.
struct WouldNotStore {};
using OneResult = std::variant<OpenOutcome, Skipped, Replayed, SavepointNotOpened, ReleaseFailed, WouldNotStore>;

Replayed drop_replay(const EnvelopeItem& item, std::string_view what, const OpenContext& context) {
  core::diag_logf("[ingest] {}: dropped envelope {} (seq {}): a replay of {}", item.conversation_id, item.envelope.id,
                  item.envelope.seq, what);
  if (context.dropped) context.dropped->replays.fetch_add(1);
  return Replayed{};
}

// A storage error rolls the envelope's savepoint back, its ratchet step and opened marks
// with it, so the envelope can be opened again; the group in memory has taken that step
// and is loaded anew before it opens anything else.
OneResult store_one_envelope(core::db::Connection& db, grovekit::MlsGroup& group, const EnvelopeItem& item,
                             const OpenContext& context) {
  // Both lookups come before the savepoint and before the group is touched, so an envelope handed
  // in twice costs no ratchet step.
  if (stores::is_known_envelope(db, item.envelope.id) || stores::message_already_opened(db, item.envelope.id))
    return Skipped{};
  const crypto::Bytes digest = stores::envelope_digest(item.mls_message);
  // The same bytes under a different id are a replay. The same bytes under this very id are an
  // earlier attempt at this envelope, which goes on to be opened.
  const auto first = stores::envelope_with_digest(db, digest);
  if (first && *first != item.envelope.id) return drop_replay(item, fmt::format("envelope {}", *first), context);
  if (auto r = db.exec("SAVEPOINT ingest_envelope"); !r) return SavepointNotOpened{r.error().display()};
  OpenOutcome outcome = open_envelope(db, group, item, context);
  const auto* failure = std::get_if<OpenFailure>(&outcome);
  const bool storage_error = failure && failure->reason == OpenReason::storage_error;
  // A ratchet generation's key opens one message: a second envelope under it carries a
  // message this device already opened.
  if (failure && failure->reason == OpenReason::secret_reuse) {
    (void)db.exec("ROLLBACK TO ingest_envelope; RELEASE ingest_envelope");
    return drop_replay(item, "a message already opened (the same sender, epoch and generation)", context);
  }
  // Its bytes are remembered with its outcome, so a copy under a new id is known for a
  // replay; a storage error leaves nothing behind and the envelope is tried again, and a
  // refused copy (fields that differ from what the sender sealed) was never this envelope.
  // Bytes already remembered (under this id, by a run cut short) are not written again.
  const bool refused = failure && failure->reason == OpenReason::refused;
  // Written before the RELEASE, so the digest is kept or undone together with what opening the
  // envelope wrote.
  if (!storage_error && !refused && !first) stores::add_envelope_digest(db, digest, item.envelope.id);
  if (!storage_error) {
    // Failures other than storage errors and key reuse are final outcomes and are released like
    // successes. Should the release fail, ROLLBACK TO undoes the writes but leaves the savepoint
    // on the stack, which is why a second RELEASE follows it.
    if (auto r = db.exec("RELEASE ingest_envelope"); !r) {
      (void)db.exec("ROLLBACK TO ingest_envelope; RELEASE ingest_envelope");
      return ReleaseFailed{r.error().display()};
    }
    return outcome;
  }
  (void)db.exec("ROLLBACK TO ingest_envelope; RELEASE ingest_envelope");
  return WouldNotStore{};
}

// SQLite ends a transaction by itself on some errors, and a ROLLBACK would then fail, so the state
// is asked first. It is asked again afterwards because a transaction left open would take in later
// writes.
void roll_back(core::db::Connection& db) {
  if (db.in_transaction()) {
    if (auto r = db.exec("ROLLBACK"); !r)
      core::diag_logf("[ingest] ERROR could not roll back an ingest chunk: {}", r.error().display());
  }
  if (db.in_transaction())
    core::diag_log(
        "[ingest] ERROR the local DB is still inside an ingest transaction after its rollback; later writes are not "
        "durable until it ends");
}

// Takes the results that are not an OpenOutcome. Skipped falls through without a trace.
void collect_dropped(BatchOutcomes& into, const EnvelopeItem& item, const OneResult& one) {
  if (std::holds_alternative<Replayed>(one)) into.replays.push_back(item.ref);
}
void collect(BatchOutcomes& into, const EnvelopeItem& item, const OpenOutcome& outcome) {
  if (const auto* opened = std::get_if<Opened>(&outcome)) {
    // An envelope can open without producing a message; it then counts neither as new nor as
    // failed.
    if (opened->new_message_id) into.new_messages.emplace_back(item.ref, *opened->new_message_id);
  } else {
    into.failures.emplace_back(item.ref, std::get<OpenFailure>(outcome));
  }
}

using LoadedGroup = std::variant<grovekit::MlsGroup, BatchNoLocalGroup, BatchGroupUnreadable>;
// Keeps a group that does not exist apart from one that exists but does not load, since the caller
// reports them differently.
LoadedGroup load_group(core::db::Connection& db, std::string_view mls_conversation_id) {
  const std::int64_t generation = mls::load_mls_generation(db, mls_conversation_id);
  auto loaded = mls::load_mls_group(db, mls_conversation_id, generation);
  if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) return std::move(*group);
  if (std::holds_alternative<mls::GroupAbsent>(loaded)) return BatchNoLocalGroup{};
  return BatchGroupUnreadable{};
}

struct ChunkFailed {
  std::string message;
};
using ChunkResult = std::variant<BatchOutcomes, BatchGroupUnreadable, BatchNoLocalGroup, ChunkFailed>;

// Outcomes are returned only after COMMIT, so those of a failed chunk are discarded with it and
// are not counted twice when its envelopes are stored again. The loaded group is local too: a
// later attempt starts from the state in the database, not from steps that were rolled back.
ChunkResult store_chunk(core::db::Connection& db, std::string_view mls_conversation_id,
                        std::span<const EnvelopeItem> items, const OpenContext& context) {
  // IMMEDIATE takes the write lock at once. The group is loaded under it, so no other connection
  // can change the stored group between the load and the commit.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return ChunkFailed{fmt::format("BEGIN IMMEDIATE: {}", r.error().display())};
  auto loaded = load_group(db, mls_conversation_id);
  if (std::holds_alternative<BatchNoLocalGroup>(loaded)) {
    roll_back(db);
    return BatchNoLocalGroup{};
  }
  if (std::holds_alternative<BatchGroupUnreadable>(loaded)) {
    roll_back(db);
    return BatchGroupUnreadable{};
  }
  auto& group = std::get<grovekit::MlsGroup>(loaded);
  // From here the search words of new rows wait until index_deferred_search_rows runs below,
  // inside the same transaction, so messages and their index entries commit together.
  if (auto r = core::db::begin_deferred_search_indexing(db); !r) {
    roll_back(db);
    return ChunkFailed{fmt::format("search deferral: {}", r.error().display())};
  }
  BatchOutcomes outcomes;
  for (const auto& item : items) {
    auto one = store_one_envelope(db, group, item, context);
    std::optional<std::string> failed;
    if (auto* s = std::get_if<SavepointNotOpened>(&one)) failed = fmt::format("SAVEPOINT for {}: {}", item.envelope.id, s->error);
    if (auto* r = std::get_if<ReleaseFailed>(&one)) failed = fmt::format("RELEASE for {}: {}", item.envelope.id, r->error);
    if (std::holds_alternative<WouldNotStore>(one)) failed = fmt::format("{} would not store", item.envelope.id);
    if (failed) {
      roll_back(db);
      return ChunkFailed{std::move(*failed)};
    }
    // An error inside SQLite may already have ended the transaction. Going on would write each
    // further envelope outside it, and there is nothing left to roll back.
    if (!db.in_transaction()) return ChunkFailed{fmt::format("the transaction ended after {}", item.envelope.id)};
    if (auto* outcome = std::get_if<OpenOutcome>(&one)) collect(outcomes, item, *outcome);
    else collect_dropped(outcomes, item, one);
  }
  if (!db.in_transaction()) return ChunkFailed{"the transaction ended before COMMIT"};
  if (auto r = core::db::index_deferred_search_rows(db); !r) {
    roll_back(db);
    return ChunkFailed{fmt::format("search index: {}", r.error().display())};
  }
  if (auto r = db.exec("COMMIT"); !r) {
    roll_back(db);
    return ChunkFailed{fmt::format("COMMIT: {}", r.error().display())};
  }
  return outcomes;
}

void append(BatchOutcomes& into, BatchOutcomes&& from) {
  for (auto& m : from.new_messages) into.new_messages.push_back(std::move(m));
  for (auto& f : from.failures) into.failures.push_back(std::move(f));
  for (auto& r : from.replays) into.replays.push_back(r);
}

// One envelope inside the open transaction: when it does not store, the group is loaded
// again (the failed attempt's step was rolled back) and the envelope tried once more.
OneResult store_alone_in_transaction(core::db::Connection& db, std::string_view mls_conversation_id,
                                     LoadedGroup& loaded, const EnvelopeItem& item, const OpenContext& context) {
  auto one = store_one_envelope(db, std::get<grovekit::MlsGroup>(loaded), item, context);
  if (auto* r = std::get_if<ReleaseFailed>(&one))
    core::diag_logf("[ingest] could not release the per-envelope savepoint for {}: {}", item.envelope.id, r->error);
  if (!std::holds_alternative<WouldNotStore>(one) && !std::holds_alternative<ReleaseFailed>(one)) return one;
  // Replaces the caller's group, so the envelopes that follow also use the fresh one. If loading
  // fails, loaded no longer holds a group; the WouldNotStore returned then makes the caller stop
  // before it reads loaded again.
  loaded = load_group(db, mls_conversation_id);
  if (!std::holds_alternative<grovekit::MlsGroup>(loaded)) return WouldNotStore{};
  return store_one_envelope(db, std::get<grovekit::MlsGroup>(loaded), item, context);
}

// Works inside a transaction that someone else opened, so it issues no BEGIN, COMMIT or full
// ROLLBACK: what it stores lasts only if that transaction commits. Savepoints still keep the
// envelopes apart, and search indexing is not deferred.
BatchResult store_without_batching(core::db::Connection& db, std::string_view mls_conversation_id,
                                   const std::vector<EnvelopeItem>& items, const OpenContext& context,
                                   RunOrigin origin) {
  core::diag_logf(
      "[ingest] ERROR {} ({}): the local DB is inside an open transaction at the start of an epoch run \u2014 "
      "storing this run one envelope at a time, without batching (#2174)",
      mls_conversation_id, run_origin_name(origin));
  auto loaded = load_group(db, mls_conversation_id);
  if (std::holds_alternative<BatchNoLocalGroup>(loaded)) return BatchNoLocalGroup{};
  if (std::holds_alternative<BatchGroupUnreadable>(loaded)) return BatchGroupUnreadable{};
  BatchOutcomes outcomes;
  for (const auto& item : items) {
    auto one = store_alone_in_transaction(db, mls_conversation_id, loaded, item, context);
    if (auto* s = std::get_if<SavepointNotOpened>(&one)) {
      core::diag_logf("[ingest] could not open the per-envelope savepoint: {}", s->error);
      // The group has not stepped for this envelope, so it is opened directly in the surrounding
      // transaction.
      collect(outcomes, item, open_envelope(db, std::get<grovekit::MlsGroup>(loaded), item, context));
    } else if (std::holds_alternative<WouldNotStore>(one) || std::holds_alternative<ReleaseFailed>(one)) {
      core::diag_logf(
          "[ingest] ERROR {} ({}): envelope {} could not be stored inside the open transaction \u2014 holding the "
          "epoch; the next pass retries it",
          mls_conversation_id, run_origin_name(origin), item.envelope.id);
      outcomes.failures.emplace_back(item.ref, OpenFailure{OpenReason::storage_error, std::nullopt, std::nullopt});
      // Envelopes after this one are not attempted. The result carries the outcomes so far, with
      // this failure as the last.
      return BatchStopped{std::move(outcomes)};
    } else if (auto* outcome = std::get_if<OpenOutcome>(&one)) {
      collect(outcomes, item, *outcome);
    } else {
      collect_dropped(outcomes, item, one);
    }
  }
  return BatchDone{std::move(outcomes)};
}

}  // namespace

std::string_view run_origin_name(RunOrigin origin) {
  return origin == RunOrigin::Replay ? "Replay" : "PreMergeSweep";
}

// Tries a whole chunk first, then each envelope of a failed chunk in its own transaction, and
// stops at the first that fails alone. With chunks of 1000 and 2500 items, suppose item 1300
// cannot be stored: the first chunk commits, the second rolls back, items 1001 to 1299 commit
// singly, and BatchStopped returns with a storage_error for item 1300. The other 1200 are left
// untried.
BatchResult store_envelope_batch(core::db::Connection& db, std::string_view mls_conversation_id,
                                 const std::vector<EnvelopeItem>& items, const OpenContext& given,
                                 RunOrigin origin) {
  OpenContext context = given;
  context.mls_key = mls_conversation_id;
  // SQLite does not nest BEGIN, so store_chunk could not start here.
  if (db.in_transaction()) return store_without_batching(db, mls_conversation_id, items, context, origin);
  BatchOutcomes collected;
  bool any_chunk_handled = false;
  // With no items the loop does not run and the result is an empty BatchDone; the group is not
  // even loaded.
  for (std::size_t start = 0; start < items.size(); start += kIngestChunkSize) {
    const std::size_t size = std::min(kIngestChunkSize, items.size() - start);
    const std::span<const EnvelopeItem> chunk(items.data() + start, size);
    auto result = store_chunk(db, mls_conversation_id, chunk, context);
    if (auto* outcomes = std::get_if<BatchOutcomes>(&result)) {
      append(collected, std::move(*outcomes));
      any_chunk_handled = true;
      continue;
    }
    const bool unreadable = std::holds_alternative<BatchGroupUnreadable>(result);
    if (unreadable || std::holds_alternative<BatchNoLocalGroup>(result)) {
      // A group that fails to load before any chunk was handled is reported as such. Later on,
      // earlier chunks are already committed and their outcomes must reach the caller, so
      // BatchStopped is returned instead.
      if (!any_chunk_handled) {
        if (unreadable) return BatchGroupUnreadable{};
        return BatchNoLocalGroup{};
      }
      core::diag_logf("[ingest] ERROR {} ({}): the group stopped loading mid-run \u2014 holding the epoch",
                      mls_conversation_id, run_origin_name(origin));
      return BatchStopped{std::move(collected)};
    }
    // The other three alternatives were handled above, so this get cannot throw.
    const std::string& chunk_error = std::get<ChunkFailed>(result).message;
    core::diag_logf(
        "[ingest] {} ({}): a chunk of {} envelope(s) did not commit ({}) \u2014 rolled back, storing it one envelope "
        "at a time",
        mls_conversation_id, run_origin_name(origin), size, chunk_error);
    for (const auto& item : chunk) {
      auto alone = store_chunk(db, mls_conversation_id, std::span<const EnvelopeItem>(&item, 1), context);
      if (auto* outcomes = std::get_if<BatchOutcomes>(&alone)) {
        append(collected, std::move(*outcomes));
        continue;
      }
      // Here a group that will not load also ends as a storage_error for this envelope, unlike in
      // the chunk attempt above.
      const std::string message =
          std::holds_alternative<ChunkFailed>(alone) ? std::get<ChunkFailed>(alone).message : "the group stopped loading";
      core::diag_logf(
          "[ingest] ERROR {} ({}): envelope {} could not be stored on its own either ({}) \u2014 holding the epoch; the "
          "next pass retries it",
          mls_conversation_id, run_origin_name(origin), item.envelope.id, message);
      collected.failures.emplace_back(item.ref, OpenFailure{OpenReason::storage_error, std::nullopt, std::nullopt});
      return BatchStopped{std::move(collected)};
    }
    // Reached only when each envelope of the failed chunk went through on its own, so the chunk
    // counts as handled.
    any_chunk_handled = true;
  }
  return BatchDone{std::move(collected)};
}

}  // namespace venlox::engine::messages
