/*
 * Keeps the decisions about verified peers in step between the local database and one sealed blob
 * held for the account. A sync pulls and opens the blob, merges its records into the database
 * under the database lock, then seals and pushes the full local set if the blob lacks any of it.
 * Pins that were verified without a decision record get one before the merge, so they can compete
 * with remote decisions. A process-wide lock keeps two syncs from interleaving, and the database
 * lock is not held during either request.
 */
#include "venlox/engine/safety/verification_sync.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/verification_calls.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::safety {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// The pin table's datetime('now') form, "YYYY-MM-DD HH:MM:SS", read as UTC.
std::optional<api::UtcMillis> parse_pin_time(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = -1;
  // sscanf does not count %n in its result, so consumed shows that the whole text was matched. The
  // separators are checked by position as well, because the space in the format matches any run of
  // whitespace, even an empty one, and %2u skips leading blanks.
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2u %2u:%2u:%2u%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6 ||
      consumed != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // The field widths still let through values such as month 13 or day 31 of month 2; ok() refuses
  // those against the calendar.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

api::UtcMillis now_millis() { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

bool is_lower_hex_fingerprint(std::string_view text) {
  // 64 hex digits spell 32 bytes. Capitals are refused, so a fingerprint has a single spelling and
  // can be compared as text.
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a remote record must be to take part in a merge at all.
bool well_formed(const VerificationRecord& record) {
  return !record.peer_user_id.empty() && is_lower_hex_fingerprint(record.key_fp) &&
         api::parse_rfc3339_millis(record.decided_at).has_value();
}

// The later decision wins; at the same time "not verified" beats "verified". The texts
// are compared byte by byte, so the fingerprints never decide.
bool remote_wins(const VerificationRecord& remote, const std::optional<VerificationRecord>& local) {
  // A peer without a local record takes the remote decision whatever its age. With equal times, a
  // remote "verified" leaves a local "not verified" in place, and two equal records cause no
  // write.
  if (!local) return true;
  if (remote.decided_at != local->decided_at) return remote.decided_at > local->decided_at;
  return !remote.verified && local->verified;
}

// The view borrows the bytes, so their owner must outlive it.
std::string_view as_text(crypto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The records the blob holds; none when there is no blob, or when it will not open or
// parse (logged: the push that follows replaces it).
asio::awaitable<CoreResult<std::vector<VerificationRecord>>> pull_remote_records(std::shared_ptr<core::AppState> state,
                                                                                  std::string user_id) {
  auto read_call = core::ds_read_verifications(state, user_id);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An account without a blob counts as an empty remote set, so any local record then leads to a
  // push.
  if (!answer->verifications) co_return std::vector<VerificationRecord>{};
  // A nonce or blob that fails to decode is returned as an error and ends the sync before any
  // push, unlike a blob that decodes but will not open.
  auto nonce = core::decode_ds_base64("verification nonce", answer->verifications->nonce);
  if (!nonce) co_return std::unexpected(std::move(nonce.error()));
  auto blob = core::decode_ds_base64("verification blob", answer->verifications->blob);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  auto key_call = account::load_account_key_bytes(state, user_id);
  auto key = co_await std::move(key_call);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto opened = open_verification_blob(key->view(), user_id, *nonce, *blob);
  if (!opened) {
    core::diag_logf("[verification-sync] the account's blob would not open; replacing it: {}",
                    opened.error().display());
    co_return std::vector<VerificationRecord>{};
  }
  co_return std::move(*opened);
}

// local is held by reference across the wait for the key, so the caller must keep the vector alive
// and unchanged until this coroutine has finished. sync_verifications does so by holding it in its
// own frame.
asio::awaitable<CoreResult<void>> push_records(std::shared_ptr<core::AppState> state, std::string user_id,
                                               const std::vector<VerificationRecord>& local) {
  // Declared outside the block so that the sealed bytes outlive the key.
  CoreResult<account::SealedAccountBlob> sealed;
  {
    // The key lives only for the sealing, not across the request.
    auto key_call = account::load_account_key_bytes(state, user_id);
    auto key = co_await std::move(key_call);
    if (!key) co_return std::unexpected(std::move(key.error()));
    sealed = seal_verification_blob(key->view(), user_id, local);
  }
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // Nonce and sealed bytes travel as base64 text, which pull_remote_records decodes before
  // opening.
  auto save_call = core::ds_save_verifications(state, core::SaveReadCursorsRequest{
                                                          .user_id = user_id,
                                                          .nonce = api::base64_encode(sealed->nonce),
                                                          .blob = api::base64_encode(sealed->sealed)});
  co_return co_await std::move(save_call);
}

// What the database phase hands on once its lock is released: the peers whose pin changed in the
// merge, and every record as it stands afterwards, from which the push is decided and built.
struct LocalPhase {
  std::vector<std::string> changed;
  std::vector<VerificationRecord> local;
};

// The order matters. Without the backfill first, a verified pin with no record would lose to any
// remote decision, even an older one. The read comes last so that local already includes the
// remote records that won.
CoreResult<LocalPhase> merge_locally(core::db::Connection& db, const std::vector<VerificationRecord>& remote) {
  if (auto filled = backfill_verification_records(db); !filled) return std::unexpected(std::move(filled.error()));
  auto changed = merge_remote_verifications(db, remote);
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto local = read_all_verification_records(db);
  if (!local) return std::unexpected(std::move(local.error()));
  return LocalPhase{.changed = std::move(*changed), .local = std::move(*local)};
}

}  // namespace

// Gives each verified pin that has no decision record one of its own, dated by the pin. Running it
// again is harmless to existing decisions, since a pin with a record no longer matches the query.
// A failed write ends the run with its error.
CoreResult<void> backfill_verification_records(core::db::Connection& db) {
  struct Row {
    std::string peer_user_id;
    crypto::Bytes key;
    std::string updated_at;
  };
  // The rows are gathered first, so the statement is gone before the loop below writes to
  // verification_record, a table the query itself reads.
  std::vector<Row> rows;
  {
    // The left join yields a null vr.peer_user_id where no record exists, and the WHERE clause
    // keeps just those rows.
    auto stmt = db.prepare(
        "SELECT cv.peer_user_id, cv.account_id_pub, cv.updated_at FROM contact_verification cv "
        "LEFT JOIN verification_record vr ON vr.peer_user_id = cv.peer_user_id "
        "WHERE cv.verified = 1 AND vr.peer_user_id IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto peer = stmt->text(0);
      if (!peer) return std::unexpected(std::move(peer.error()));
      auto key = stmt->bytes(1);
      if (!key) return std::unexpected(std::move(key.error()));
      auto updated_at = stmt->text(2);
      if (!updated_at) return std::unexpected(std::move(updated_at.error()));
      rows.push_back({std::move(*peer), std::move(*key), std::move(*updated_at)});
    }
  }
  for (const auto& row : rows) {
    // A pin time that does not parse is replaced by the current time, so the decision then counts
    // as newer than earlier remote ones.
    const api::UtcMillis at = parse_pin_time(row.updated_at).value_or(now_millis());
    auto written = upsert_verification_record(db, VerificationRecord{.peer_user_id = row.peer_user_id,
                                                                     .key_fp = key_fingerprint(row.key),
                                                                     .verified = true,
                                                                     .decided_at = format_decided_at(at)});
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

namespace {

// Works through the remote records in order and returns the peers whose pin changed. If a peer
// occurs twice, the second record is judged against what the first one left in the table. An error
// leaves earlier writes standing, which is why the caller wraps this in a savepoint.
CoreResult<std::vector<std::string>> merge_each(core::db::Connection& db, const std::vector<VerificationRecord>& remote) {
  std::vector<std::string> changed;
  for (const auto& record : remote) {
    // A malformed record is passed over without an error, so one bad entry does not block the
    // others.
    if (!well_formed(record)) continue;
    auto local = load_verification_record(db, record.peer_user_id);
    if (!local) return std::unexpected(std::move(local.error()));
    if (remote_wins(record, *local)) {
      if (auto written = upsert_verification_record(db, record); !written)
        return std::unexpected(std::move(written.error()));
    }
    // This runs even when the local record won, so a pin that has drifted from its record is
    // brought back in line too.
    auto derived = rederive_pin_verified(db, record.peer_user_id);
    if (!derived) return std::unexpected(std::move(derived.error()));
    if (*derived) changed.push_back(record.peer_user_id);
  }
  return changed;
}

}  // namespace

// One savepoint around the whole merge: the table takes all of the other device's decisions or
// none (a failure midway leaves it as it was, to be merged again at the next sync), and its
// thousands of writes are committed once instead of one by one.
CoreResult<std::vector<std::string>> merge_remote_verifications(core::db::Connection& db,
                                                                const std::vector<VerificationRecord>& remote) {
  if (auto opened = db.exec("SAVEPOINT verification_merge"); !opened) return std::unexpected(std::move(opened.error()));
  auto changed = merge_each(db, remote);
  // ROLLBACK TO undoes the writes but leaves the savepoint itself open; the RELEASE after it
  // closes it. Without that, the connection would stay inside the transaction.
  if (!changed) {
    (void)db.exec("ROLLBACK TO verification_merge");
    (void)db.exec("RELEASE verification_merge");
    return changed;
  }
  // Outside any other transaction, this release is the commit and can fail like one, so the same
  // undo follows.
  if (auto released = db.exec("RELEASE verification_merge"); !released) {
    (void)db.exec("ROLLBACK TO verification_merge");
    (void)db.exec("RELEASE verification_merge");
    return std::unexpected(std::move(released.error()));
  }
  return changed;
}

// Compares in one direction: with local A and B and remote A, B is missing and a push is needed;
// with local A and remote A and B, it is not. A record that differs in any compared field also
// calls for a push.
bool verification_push_needed(const std::vector<VerificationRecord>& local,
                              const std::vector<VerificationRecord>& remote) {
  // Keys and pointers refer into remote, which must stay unchanged while the map is in use. For a
  // peer listed twice, the last record counts.
  std::unordered_map<std::string_view, const VerificationRecord*> held;
  held.reserve(remote.size());
  for (const auto& record : remote) held.insert_or_assign(std::string_view(record.peer_user_id), &record);
  return std::ranges::any_of(local, [&](const VerificationRecord& record) {
    const auto twin = held.find(record.peer_user_id);
    return twin == held.end() || *twin->second != record;
  });
}

CoreResult<account::SealedAccountBlob> seal_verification_blob(crypto::ByteView account_key, std::string_view user_id,
                                                              const std::vector<VerificationRecord>& records) {
  std::string body;
  // dump throws when a string is not valid UTF-8; the exception becomes an ordinary error here
  // instead of escaping into the coroutine. An empty list seals as an empty JSON array.
  try {
    api::ordered_json out = api::ordered_json::array();
    for (const auto& record : records) out.push_back(api::to_wire_json(record));
    body = out.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CoreError::message(fmt::format("serialize verifications: {}", e.what())));
  }
  // open_verification_blob passes the same label constant. A change to the label or the user id on
  // one side alone would make the two disagree.
  return account::seal_account_blob(account_key, user_id, kVerificationSyncLabel, crypto::as_bytes(body));
}

CoreResult<std::vector<VerificationRecord>> open_verification_blob(crypto::ByteView account_key,
                                                                   std::string_view user_id, crypto::ByteView nonce,
                                                                   crypto::ByteView ciphertext) {
  auto body = account::open_account_blob(account_key, user_id, kVerificationSyncLabel, nonce, ciphertext);
  if (!body) return std::unexpected(std::move(body.error()));
  // The view points into body, which stays alive until parsing is done. An unreadable text is an
  // error here; it is pull_remote_records that turns it into an empty set.
  auto records = api::read_wire_text<std::vector<VerificationRecord>>(as_text(*body));
  if (!records)
    return std::unexpected(CoreError::message(fmt::format("parse verifications: {}", records.error().text())));
  return std::move(*records);
}

asio::awaitable<CoreResult<std::vector<std::string>>> sync_verifications(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id) {
  auto lock = core::process_slots_of<VerificationSyncLock>(state->process());
  const auto run_mutex = lock->verification_sync_lock.use(state->executor());
  // The turn is held until the coroutine ends, so pull, merge and push form one unit and a second
  // sync starts from the blob this one left.
  auto run_turn = co_await run_mutex->lock();

  auto pull_call = pull_remote_records(state, user_id);
  auto remote = co_await std::move(pull_call);
  if (!remote) co_return std::unexpected(std::move(remote.error()));

  CoreResult<LocalPhase> merged;
  {
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    // The connection is checked after the lock is obtained, since it may have been closed while
    // this coroutine waited for the pull or for the lock.
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    merged = merge_locally(*slot.connection, *remote);
  }
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  // With no local records there is nothing to send. If the blob already holds them all, the
  // request is saved and the sync ends here.
  if (merged->local.empty() || !verification_push_needed(merged->local, *remote)) co_return std::move(merged->changed);

  auto push_call = push_records(state, user_id, merged->local);
  // The merge is already stored when a push fails. The next sync finds the same difference between
  // local and remote and pushes again.
  if (auto pushed = co_await std::move(push_call); !pushed) co_return std::unexpected(std::move(pushed.error()));
  co_return std::move(merged->changed);
}

// Takes its arguments by value so that the task can outlive its caller. The outcome goes no
// further than the log; a caller that needs the changed peers awaits sync_verifications itself.
asio::awaitable<void> run_verification_sync_task(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto sync_call = sync_verifications(std::move(state), std::move(user_id));
  auto synced = co_await std::move(sync_call);
  if (!synced)
    core::diag_logf("[verification-sync] push failed (will retry on the next sync): {}", synced.error().display());
}

}  // namespace venlox::engine::safety
