/*
 * Keeps two tables in step: contact_verification holds the key pinned for a peer with a verified
 * flag, and verification_record holds the decision about a peer, tied to one key by fingerprint.
 * batch_check_and_pin_account_keys fetches keys without holding the database lock, takes it to pin
 * new peers and re-pin changed ones, and announces changes after releasing it. After a pin's key
 * is written, the flag must be brought in line with the decision, which rederive_pin_verified
 * does. Functions taking a Connection do no locking, so the caller holds the slot's mutex. Key
 * change notices are only read here; dismissing them stores an id.
 */
#include "venlox/engine/safety/contact_pins.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/safety/account_keys_read.hpp"

namespace venlox::engine::safety {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;
using core::db::Blob;

bool same_bytes(crypto::ByteView a, crypto::ByteView b) { return std::ranges::equal(a, b); }

constexpr api::WireField<VerificationRecord> kRecordFields[] = {
    api::field<&VerificationRecord::peer_user_id>("peer_user_id"), api::field<&VerificationRecord::key_fp>("key_fp"),
    api::field<&VerificationRecord::verified>("verified"), api::field<&VerificationRecord::decided_at>("decided_at")};
constexpr api::WireRecord<VerificationRecord> kRecord{"struct VerificationRecord", kRecordFields,
                                                      api::WireForms::object_or_array};

// The latest decision time the text form can carry; one more millisecond has five year digits.
const api::UtcMillis kLastDecisionTime = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                                         std::chrono::hours{23} + std::chrono::minutes{59} +
                                         std::chrono::seconds{59} + std::chrono::milliseconds{999};

// Now, or 1 ms after `previous` when that is not older than now, at the millisecond
// precision of the text, so the new text always sorts after the old one.
CoreResult<std::string> decision_time_after(const std::optional<VerificationRecord>& previous) {
  using std::chrono::milliseconds;
  api::UtcMillis at = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  if (previous) {
    // With a stored time of 12:00:00.500 and a clock at 12:00:00.200 the result is 12:00:00.501. A
    // stored text that does not parse is ignored and the clock's time stands.
    if (auto parsed = api::parse_rfc3339_millis(previous->decided_at); parsed && *parsed >= at) {
      // Adding 1 ms past this limit would give a text that no longer sorts after the old one, so
      // the decision is refused instead.
      if (*parsed >= kLastDecisionTime) {
        return std::unexpected(CoreError::message(
            fmt::format("verification decision for {}: decided_at {} leaves no later time to record",
                        previous->peer_user_id, previous->decided_at)));
      }
      at = *parsed + milliseconds{1};
    }
  }
  return format_decided_at(at);
}

struct FetchedPin {
  crypto::Bytes key;
  std::int64_t identity_version = 0;
};
struct ChangedPeer {
  std::string user_id;
  std::int64_t identity_version = 0;
};

// The database phase of one batch: every pin read once, first sightings inserted, changed
// keys re-pinned with their decision follow-up. The peers re-pinned, or the first failure.
CoreResult<std::vector<ChangedPeer>> pin_fetched_keys(core::db::Connection& db,
                                                      const std::map<std::string, FetchedPin>& fetched) {
  auto pins = read_all_pins(db);
  if (!pins) return std::unexpected(std::move(pins.error()));
  std::map<std::string, ContactPin> by_peer;
  for (auto& pin : *pins) {
    std::string peer = pin.peer_user_id;
    by_peer.insert_or_assign(std::move(peer), std::move(pin));
  }
  std::vector<ChangedPeer> changed;
  for (const auto& [user_id, key] : fetched) {
    const auto pin = by_peer.find(user_id);
    if (pin == by_peer.end()) {
      if (auto inserted = insert_first_pin(db, user_id, key.key, key.identity_version); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      // A decision can be on record before the peer's first pin, for instance one that arrived by
      // sync, so a new pin may turn verified at once.
      if (auto derived = rederive_pin_verified(db, user_id); !derived) return std::unexpected(std::move(derived.error()));
      continue;
    }
    // An equal key leaves the row untouched, identity_version and flag included.
    if (same_bytes(pin->second.account_id_pub, key.key)) continue;
    if (auto repinned = repin_changed_key(db, user_id, key.key, key.identity_version); !repinned) {
      return std::unexpected(std::move(repinned.error()));
    }
    // Runs after the re-pin because it ends in rederive_pin_verified, which compares the decision
    // with the key now in the row. The old flag comes from the pins read at the start, since
    // repin_changed_key has just set the column to 0.
    auto followed = reconcile_decision_after_key_change(db, user_id, key.key, pin->second.verified);
    if (!followed) return std::unexpected(std::move(followed.error()));
    core::diag_logf("[safety] group-reconcile: account_id_pub for {} changed \u2014 cleared verified", user_id);
    changed.push_back({.user_id = user_id, .identity_version = key.identity_version});
  }
  return changed;
}

// Both arguments are references, so the caller must keep them alive and await this to its end. One
// event that cannot be delivered is logged and the rest are still sent.
asio::awaitable<void> announce_key_changes(core::AppState& state, const std::vector<ChangedPeer>& changed) {
  const std::shared_ptr<realtime::RealtimeRegistry> registry = realtime::realtime_registry(state);
  auto sink_call = realtime::current_sink(*registry);
  const std::shared_ptr<realtime::RealtimeSink> sink = co_await std::move(sink_call);
  // The durable notices make up for an event the listener could not take.
  if (!sink) {
    core::diag_logf("[safety] key change of {} peer(s) not announced: no interface is listening", changed.size());
    co_return;
  }
  for (const auto& peer : changed) {
    if (auto sent = sink->emit(realtime::key_changed_event(peer.user_id, peer.identity_version)); !sent) {
      core::diag_logf("[safety] key change of {} not announced: {}", peer.user_id, sent.error());
    } else {
      core::diag_logf("[safety] key change of {} announced", peer.user_id);
    }
  }
}

}  // namespace

// Gives 64 hex digits for any key length. Decisions store this text and compare it as a string, so
// another hash or encoding would make the stored ones match no key.
std::string key_fingerprint(crypto::ByteView key) {
  return api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, key));
}

CoreResult<std::vector<ContactPin>> read_all_pins(core::db::Connection& db) {
  auto stmt = db.prepare("SELECT peer_user_id, account_id_pub, verified FROM contact_verification");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<ContactPin> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto peer = stmt->text(0);
    if (!peer) return std::unexpected(std::move(peer.error()));
    auto key = stmt->bytes(1);
    if (!key) return std::unexpected(std::move(key.error()));
    auto verified = stmt->integer(2);
    if (!verified) return std::unexpected(std::move(verified.error()));
    out.push_back({.peer_user_id = std::move(*peer), .account_id_pub = std::move(*key), .verified = *verified != 0});
  }
}

CoreResult<std::optional<ContactPin>> read_pin(core::db::Connection& db, std::string_view peer_user_id) {
  auto stmt = db.prepare("SELECT account_id_pub, verified FROM contact_verification WHERE peer_user_id = ?1",
                         {peer_user_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ContactPin>{};
  auto key = stmt->bytes(0);
  if (!key) return std::unexpected(std::move(key.error()));
  auto verified = stmt->integer(1);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return ContactPin{.peer_user_id = std::string(peer_user_id), .account_id_pub = std::move(*key),
                    .verified = *verified != 0};
}

// OR IGNORE keeps a row that is already there, with its key and flag, and still reports success. A
// new row starts at verified 0; callers follow up with rederive_pin_verified, which may raise it
// from a stored decision.
CoreResult<void> insert_first_pin(core::db::Connection& db, std::string_view peer_user_id, crypto::ByteView key,
                                  std::int64_t identity_version) {
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO contact_verification (peer_user_id, account_id_pub, identity_version, verified) "
      "VALUES (?1, ?2, ?3, 0)",
      {peer_user_id, Blob{key}, identity_version});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Key and flag change in one statement, so the new key is never stored beside the old key's
// verified mark. A peer without a pin matches no row, and that counts as success too.
CoreResult<void> repin_changed_key(core::db::Connection& db, std::string_view peer_user_id, crypto::ByteView key,
                                   std::int64_t identity_version) {
  auto repinned = db.execute(
      "UPDATE contact_verification SET account_id_pub = ?2, identity_version = ?3, verified = 0, "
      "updated_at = datetime('now') WHERE peer_user_id = ?1",
      {peer_user_id, Blob{key}, identity_version});
  if (!repinned) return std::unexpected(std::move(repinned.error()));
  return {};
}

namespace {

// The four columns of a verification_record row, read by `stmt` in table order.
CoreResult<VerificationRecord> record_of_row(core::db::Statement& stmt) {
  // Swapping the two leading text columns in a SELECT would raise no error here, just put the
  // fingerprint where the peer belongs.
  auto peer = stmt.text(0);
  if (!peer) return std::unexpected(std::move(peer.error()));
  auto key_fp = stmt.text(1);
  if (!key_fp) return std::unexpected(std::move(key_fp.error()));
  auto verified = stmt.integer(2);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto decided_at = stmt.text(3);
  if (!decided_at) return std::unexpected(std::move(decided_at.error()));
  return VerificationRecord{.peer_user_id = std::move(*peer), .key_fp = std::move(*key_fp),
                            .verified = *verified != 0, .decided_at = std::move(*decided_at)};
}

}  // namespace

const api::WireRecord<VerificationRecord>& wire_record(std::type_identity<VerificationRecord>) { return kRecord; }

std::string format_decided_at(api::UtcMillis at) { return api::format_millis_timestamp(at); }

CoreResult<std::optional<VerificationRecord>> load_verification_record(core::db::Connection& db,
                                                                       std::string_view peer_user_id) {
  auto stmt = db.prepare(
      "SELECT peer_user_id, key_fp, verified, decided_at FROM verification_record WHERE peer_user_id = ?1",
      {peer_user_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<VerificationRecord>{};
  auto record = record_of_row(*stmt);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<VerificationRecord>(std::move(*record));
}

CoreResult<std::vector<VerificationRecord>> read_all_verification_records(core::db::Connection& db) {
  auto stmt = db.prepare("SELECT peer_user_id, key_fp, verified, decided_at FROM verification_record ORDER BY peer_user_id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<VerificationRecord> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto record = record_of_row(*stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
}

// Replaces whatever decision is stored without comparing times. A caller that needs the newer one
// to win has to settle that first, as record_verification_decision does by choosing a later
// decided_at.
CoreResult<void> upsert_verification_record(core::db::Connection& db, const VerificationRecord& record) {
  auto written = db.execute(
      "INSERT INTO verification_record (peer_user_id, key_fp, verified, decided_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(peer_user_id) DO UPDATE SET key_fp = excluded.key_fp, verified = excluded.verified, "
      "decided_at = excluded.decided_at",
      {std::string_view(record.peer_user_id), std::string_view(record.key_fp), std::int64_t{record.verified ? 1 : 0},
       std::string_view(record.decided_at)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Sets the pin's flag to what the decision says: 1 only if the decision is positive and its
// fingerprint is that of the pinned key. A positive decision for key A beside a pin of key B gives
// 0. Returns true if the flag had to change, false if it was already right or if the pin or the
// decision is missing.
CoreResult<bool> rederive_pin_verified(core::db::Connection& db, std::string_view peer_user_id) {
  bool wanted = false;
  {
    auto stmt = db.prepare(
        "SELECT cv.account_id_pub, cv.verified, vr.key_fp, vr.verified FROM contact_verification cv "
        "JOIN verification_record vr ON vr.peer_user_id = cv.peer_user_id WHERE cv.peer_user_id = ?1",
        {peer_user_id});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    auto key = stmt->bytes(0);
    if (!key) return std::unexpected(std::move(key.error()));
    auto current = stmt->integer(1);
    if (!current) return std::unexpected(std::move(current.error()));
    auto key_fp = stmt->text(2);
    if (!key_fp) return std::unexpected(std::move(key_fp.error()));
    auto decided = stmt->integer(3);
    if (!decided) return std::unexpected(std::move(decided.error()));
    wanted = *decided != 0 && *key_fp == key_fingerprint(*key);
    if (wanted == (*current != 0)) return false;
  }
  // The SELECT ends with the block above, so its statement is gone before the same table is
  // written.
  auto updated = db.execute("UPDATE contact_verification SET verified = ?2, updated_at = datetime('now') "
                            "WHERE peer_user_id = ?1",
                            {peer_user_id, std::int64_t{wanted ? 1 : 0}});
  if (!updated) return std::unexpected(std::move(updated.error()));
  return true;
}

// The decision is bound to `key` by fingerprint, so it stops counting as soon as another key is
// pinned. Reading the earlier record first is what lets decided_at move forward even when the
// clock has gone back.
CoreResult<void> record_verification_decision(core::db::Connection& db, std::string_view peer_user_id,
                                              crypto::ByteView key, bool verified) {
  auto previous = load_verification_record(db, peer_user_id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  auto decided_at = decision_time_after(*previous);
  if (!decided_at) return std::unexpected(std::move(decided_at.error()));
  return upsert_verification_record(db, VerificationRecord{.peer_user_id = std::string(peer_user_id),
                                                           .key_fp = key_fingerprint(key),
                                                           .verified = verified,
                                                           .decided_at = std::move(*decided_at)});
}

// Settles what a stored decision is worth once the pinned key is new. Say A was pinned and B
// replaces it. A positive decision for A becomes a negative one for B; without that, a return to A
// would match the old fingerprint and be verified again. A positive decision that already names B
// stays, and the pin ends up verified. A negative decision stays as it is.
CoreResult<bool> reconcile_decision_after_key_change(core::db::Connection& db, std::string_view peer_user_id,
                                                     crypto::ByteView new_key, bool old_pin_verified) {
  auto decision = load_verification_record(db, peer_user_id);
  if (!decision) return std::unexpected(std::move(decision.error()));
  const bool vouched_for_another =
      *decision && (*decision)->verified && (*decision)->key_fp != key_fingerprint(new_key);
  // The pin was marked verified with no decision stored, so after the re-pin nothing would show
  // that a mark was lost; a negative decision for the new key records it.
  const bool verified_without_decision = !*decision && old_pin_verified;
  if (vouched_for_another || verified_without_decision) {
    if (auto recorded = record_verification_decision(db, peer_user_id, new_key, false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return rederive_pin_verified(db, peer_user_id);
}

CoreResult<std::vector<KeyChangeNotice>> query_key_change_notices(core::db::Connection& db,
                                                                  const std::vector<std::string>& peer_user_ids) {
  std::string ids;
  try {
    // One JSON array is bound instead of a placeholder per id, so the statement is the same for
    // any number of peers and a repeated id yields no repeated notice. dump throws on text that is
    // not UTF-8, which becomes an ordinary error here.
    ids = nlohmann::json(peer_user_ids).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CoreError::message(fmt::format("encode peer ids: {}", e.what())));
  }
  auto stmt = db.prepare(
      "SELECT id, peer_user_id, detected_at FROM key_change_notice "
      "WHERE peer_user_id IN (SELECT value FROM json_each(?1)) ORDER BY detected_at, id",
      {std::string_view(ids)});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<KeyChangeNotice> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto id = stmt->integer(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto peer = stmt->text(1);
    if (!peer) return std::unexpected(std::move(peer.error()));
    auto detected_at = stmt->text(2);
    if (!detected_at) return std::unexpected(std::move(detected_at.error()));
    out.push_back({.id = *id, .peer_user_id = std::move(*peer), .detected_at = std::move(*detected_at)});
  }
}

namespace {
// Holds the id of the last notice the user dismissed for the peer.
constexpr std::string_view kDismissedThroughPrefix = "key_change_dismissed_through:";
}  // namespace

CoreResult<std::vector<std::string>> query_unanswered_key_change_peers(core::db::Connection& db) {
  // A peer is listed if at least one notice passes all three tests: its id is above the dismissed
  // one (0 if none is stored), the pin is not verified, and no positive decision is as late as the
  // notice. With notices 4 and 7 and a stored "4", notice 7 keeps the peer listed; with "7"
  // neither does. The time test compares stored values, so decided_at and detected_at must share a
  // form that sorts by time.
  auto stmt = db.prepare(
      "SELECT DISTINCT n.peer_user_id FROM key_change_notice n "
      "WHERE n.id > COALESCE((SELECT CAST(k.value AS INTEGER) FROM kv k WHERE k.key = ?1 || n.peer_user_id), 0) "
      "AND NOT EXISTS (SELECT 1 FROM contact_verification c WHERE c.peer_user_id = n.peer_user_id AND c.verified <> 0) "
      "AND NOT EXISTS (SELECT 1 FROM verification_record v WHERE v.peer_user_id = n.peer_user_id "
      "AND v.verified = 1 AND v.decided_at >= n.detected_at) ORDER BY n.peer_user_id",
      {kDismissedThroughPrefix});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto peer = stmt->text(0);
    if (!peer) return std::unexpected(std::move(peer.error()));
    out.push_back(std::move(*peer));
  }
}

CoreResult<void> dismiss_key_change_notices(core::db::Connection& db, std::string_view peer_user_id) {
  // Must match the key the query above builds with `?1 || n.peer_user_id`, or dismissals would go
  // unnoticed.
  const std::string key = fmt::format("{}{}", kDismissedThroughPrefix, peer_user_id);
  // An aggregate without GROUP BY yields one row even when no notice matches, with a NULL maximum;
  // HAVING drops it, so a peer without notices gets no kv entry. For notices 4 and 7 the value
  // becomes "7", and a later notice with a higher id can bring the peer back.
  auto stored = db.execute(
      "INSERT INTO kv (key, value) SELECT ?1, CAST(MAX(id) AS TEXT) FROM key_change_notice WHERE peer_user_id = ?2 "
      "HAVING MAX(id) IS NOT NULL ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string_view(key), peer_user_id});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

asio::awaitable<CoreResult<void>> batch_check_and_pin_account_keys(std::shared_ptr<core::AppState> state,
                                                                   std::vector<std::string> user_ids,
                                                                   CatchUpMarker marker) {
  if (user_ids.empty()) co_return CoreResult<void>{};
  // Copied before `user_ids` is moved into the fetch below; the rows are filtered against it
  // afterwards.
  const std::set<std::string> asked(user_ids.begin(), user_ids.end());
  auto fetch_call = fetch_account_keys(state, std::move(user_ids), std::move(marker));
  auto rows = co_await std::move(fetch_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Rows of users not asked for pin nothing, whoever they name (this user included).
  std::map<std::string, FetchedPin> fetched;
  std::size_t not_asked = 0;
  for (auto& row : *rows) {
    if (!asked.contains(row.user_id)) {
      ++not_asked;
      continue;
    }
    // With several rows for one user the last one wins, so each user is pinned at most once per
    // batch.
    fetched.insert_or_assign(row.user_id, FetchedPin{.key = std::move(row.key), .identity_version = row.identity_version});
  }
  if (not_asked != 0)
    core::diag_logf("[safety] account keys: skipped {} row(s) of users not asked for", not_asked);
  if (fetched.empty()) co_return CoreResult<void>{};

  // Declared outside the locked block so the announcements below run with the lock released;
  // awaiting a listener while holding it would block other database users.
  CoreResult<std::vector<ChangedPeer>> changed;
  {
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    // The session can end while the fetch is waiting, so the connection is tested only once the
    // lock is held.
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    changed = pin_fetched_keys(*slot.connection, fetched);
  }
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (!changed->empty()) {
    auto announce_call = announce_key_changes(*state, *changed);
    co_await std::move(announce_call);
  }
  co_return CoreResult<void>{};
}

}  // namespace venlox::engine::safety
