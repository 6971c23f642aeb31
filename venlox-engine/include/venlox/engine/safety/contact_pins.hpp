#pragma once
// This device's pins of its contacts' account keys (trust on first use) and the user's
// verification decisions they follow. The first key seen for a peer is pinned; a different
// key published later replaces the pin, clears its verified mark, leaves a durable notice
// (written by the database's trigger, never here) and raises "key_changed" for the
// interface. A pin counts as verified only while a decision says so for exactly its key.
//
// The operations on a connection run their statements one by one, each committing on its
// own; the caller holds the database slot.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/catch_up_pass.hpp"

namespace venlox::engine::safety {

struct ContactPin {
  std::string peer_user_id;
  crypto::Bytes account_id_pub;
  bool verified = false;
  friend bool operator==(const ContactPin&, const ContactPin&) = default;
};

// The user's decision about one peer's key: `key_fp` is the lowercase hex SHA-256 of that
// key, `decided_at` a UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ" (later texts are later decisions).
struct VerificationRecord {
  std::string peer_user_id;
  std::string key_fp;
  bool verified = false;
  std::string decided_at;
  friend bool operator==(const VerificationRecord&, const VerificationRecord&) = default;
};

// One detected change of a pinned key.
struct KeyChangeNotice {
  std::int64_t id = 0;
  std::string peer_user_id;
  std::string detected_at;
  friend bool operator==(const KeyChangeNotice&, const KeyChangeNotice&) = default;
};

// The lowercase hex SHA-256 of a key: what a decision names.
std::string key_fingerprint(crypto::ByteView key);

// Every pin, in the order the table returns them.
core::CoreResult<std::vector<ContactPin>> read_all_pins(core::db::Connection& db);

// The pinned key and verified mark of one peer; none when there is no pin.
core::CoreResult<std::optional<ContactPin>> read_pin(core::db::Connection& db, std::string_view peer_user_id);

// Pins a key seen for the first time, unverified ("INSERT OR IGNORE": a pin another
// process wrote meanwhile stays).
core::CoreResult<void> insert_first_pin(core::db::Connection& db, std::string_view peer_user_id, crypto::ByteView key,
                                        std::int64_t identity_version);

// Stores a changed key in an existing pin, unverified. The trigger writes the notice, and
// only when the row held another key at that moment: a second writer of the same new key
// (another process that saw the same old pin) writes none.
core::CoreResult<void> repin_changed_key(core::db::Connection& db, std::string_view peer_user_id, crypto::ByteView key,
                                         std::int64_t identity_version);

// The record as the blob of the user's decisions carries it: an object (or the array of
// its four values); every key once, `verified` a boolean.
const api::WireRecord<VerificationRecord>& wire_record(std::type_identity<VerificationRecord>);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string format_decided_at(api::UtcMillis at);

core::CoreResult<std::optional<VerificationRecord>> load_verification_record(core::db::Connection& db,
                                                                             std::string_view peer_user_id);
// Every record, by peer id.
core::CoreResult<std::vector<VerificationRecord>> read_all_verification_records(core::db::Connection& db);
// Writes the record as given (the merge rule is the caller's).
core::CoreResult<void> upsert_verification_record(core::db::Connection& db, const VerificationRecord& record);

// Sets the pin's verified mark to what the decision says for exactly its key; no pin or no
// decision leaves it. True when the row changed.
core::CoreResult<bool> rederive_pin_verified(core::db::Connection& db, std::string_view peer_user_id);

// Records this device's decision about `key`, timed now, or 1 ms after the decision it
// replaces when that one is not older, so it always sorts after it.
core::CoreResult<void> record_verification_decision(core::db::Connection& db, std::string_view peer_user_id,
                                                    crypto::ByteView key, bool verified);

// After a pin moved to `new_key`: a decision that vouched for another key, or a verified
// old pin without any decision, is answered by a "not verified" decision for the new key;
// then the pin's mark is derived again (its result returned).
core::CoreResult<bool> reconcile_decision_after_key_change(core::db::Connection& db, std::string_view peer_user_id,
                                                           crypto::ByteView new_key, bool old_pin_verified);

// The notices of the given peers, by detection time, then id.
core::CoreResult<std::vector<KeyChangeNotice>> query_key_change_notices(core::db::Connection& db,
                                                                        const std::vector<std::string>& peer_user_ids);

// The peers whose key change the user has not yet answered: a notice newer than the last
// one they dismissed, on a pin not verified now and not followed by a decision that vouches
// for the peer. The mark
// outlives the re-pin that follows a change at once, so the lists can show it.
core::CoreResult<std::vector<std::string>> query_unanswered_key_change_peers(core::db::Connection& db);

// The user read the peer's key-change notices and chose not to verify now: every notice
// recorded so far stops marking the peer (a later change marks it again).
core::CoreResult<void> dismiss_key_change_notices(core::db::Connection& db, std::string_view peer_user_id);

// Fetches the users' published keys, pins first sightings and re-pins changed keys, then
// hands one "key_changed" event per re-pinned peer to the interface's realtime listener.
// Rows of users not asked for are skipped (one log line for the lot).
// The read runs before the database slot is taken, the events after it is released; a
// failing statement ends the batch (earlier writes stay) and sends no event.
boost::asio::awaitable<core::CoreResult<void>> batch_check_and_pin_account_keys(std::shared_ptr<core::AppState> state,
                                                                                std::vector<std::string> user_ids,
                                                                                CatchUpMarker marker = {});

}  // namespace venlox::engine::safety
