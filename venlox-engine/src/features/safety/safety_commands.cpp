/*
 * Runs the safety commands: compute a safety number, mark a contact verified or not, and list or
 * dismiss key changes. Commands that need published keys fetch them before taking the database
 * lock, or release it before fetching, so it is not held across that wait. Commands that use the
 * database test the connection under the lock and answer NotSignedIn if there is none. The rules
 * for pins and decisions sit in the contact pin functions called from here. The tables at the end
 * map the results to JSON.
 */
#include "venlox/engine/safety/safety_commands.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/safety/safety_numbers.hpp"
#include "venlox/engine/safety/verification_sync.hpp"

namespace venlox::engine::safety {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

CoreError no_key_for(std::string_view user_id) {
  return CoreError::message(fmt::format("no account_id_pub for user {}", user_id));
}

// The pointer leads into `rows` and holds as long as that vector is neither changed nor destroyed.
// Null means the user has no row.
const FetchedAccountKey* first_row_of(const std::vector<FetchedAccountKey>& rows, std::string_view user_id) {
  const auto found = std::ranges::find(rows, user_id, &FetchedAccountKey::user_id);
  return found == rows.end() ? nullptr : &*found;
}

std::string pin_status(const ContactPin& pin, crypto::ByteView current_key) {
  // A differing key outranks the flag: a pin marked verified for another key reports "changed",
  // not "verified".
  if (!std::ranges::equal(pin.account_id_pub, current_key)) return "changed";
  return pin.verified ? "verified" : "unverified";
}

// The pin's status under the open database: a first sighting of another user is pinned
// (and vouched for at once when a synced decision names exactly this key); a pin that
// exists is only read. Reading a pin never fails the command; writing one does.
CoreResult<std::string> settle_pin_status(core::db::Connection& db, const std::string& my_user_id,
                                          const FetchedAccountKey& peer) {
  // A failed read falls through like a missing pin. The insert then ignores a row that exists, so
  // an unread pin is not overwritten.
  auto pin = read_pin(db, peer.user_id);
  if (pin && *pin) return pin_status(**pin, peer.key);
  // The user's own key is never pinned here, so comparing with oneself leaves no contact row.
  if (peer.user_id == my_user_id) return std::string("unverified");
  if (auto inserted = insert_first_pin(db, peer.user_id, peer.key, peer.identity_version); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (auto derived = rederive_pin_verified(db, peer.user_id); !derived) return std::unexpected(std::move(derived.error()));
  // Read again because rederive_pin_verified may have raised the flag of the row just inserted.
  pin = read_pin(db, peer.user_id);
  if (!pin || !*pin) return std::string("unverified");
  return pin_status(**pin, peer.key);
}

// Unlike insert_first_pin, this replaces an existing pin, so a changed key is accepted along with
// the user's choice. The decision is then recorded for the same key; otherwise the next
// rederive_pin_verified could undo the flag.
CoreResult<void> pin_and_mark(core::db::Connection& db, const FetchedAccountKey& current, bool verified) {
  auto pinned = db.execute(
      "INSERT INTO contact_verification (peer_user_id, account_id_pub, identity_version, verified) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(peer_user_id) DO UPDATE SET account_id_pub = excluded.account_id_pub, "
      "identity_version = excluded.identity_version, verified = excluded.verified, updated_at = datetime('now')",
      {std::string_view(current.user_id), core::db::Blob{current.key}, current.identity_version,
       std::int64_t{verified ? 1 : 0}});
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  return record_verification_decision(db, current.user_id, current.key, verified);
}

}  // namespace

asio::awaitable<CoreResult<FetchedAccountKey>> fetch_peer_account_key(std::shared_ptr<core::AppState> state,
                                                                      std::string peer_user_id) {
  auto fetch_call = fetch_account_keys(state, {peer_user_id});
  auto rows = co_await std::move(fetch_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Only the peer's own row counts: a row of anyone else never stands in for the peer's key.
  const FetchedAccountKey* peer = first_row_of(*rows, peer_user_id);
  if (!peer) co_return std::unexpected(no_key_for(peer_user_id));
  // Returns a copy, since the fetched rows go away when this coroutine ends.
  co_return *peer;
}

void start_verification_sync(std::shared_ptr<core::AppState> state, std::string user_id) {
  // Runs on its own: the caller neither waits for the sync nor learns whether it worked.
  state->spawn([state, user_id = std::move(user_id)]() -> asio::awaitable<void> {
    auto sync_call = run_verification_sync_task(state, user_id);
    co_await std::move(sync_call);
  });
}

asio::awaitable<CoreResult<SafetyNumber>> get_safety_number(std::shared_ptr<core::AppState> state,
                                                            std::string my_user_id, std::string peer_user_id) {
  auto fetch_call = fetch_account_keys(state, {my_user_id, peer_user_id});
  auto rows = co_await std::move(fetch_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const FetchedAccountKey* mine = first_row_of(*rows, my_user_id);
  if (!mine) co_return std::unexpected(no_key_for(my_user_id));
  // If both ids are the same, both pointers lead to the same row, and the number is made from one
  // key twice.
  const FetchedAccountKey* peer = first_row_of(*rows, peer_user_id);
  if (!peer) co_return std::unexpected(no_key_for(peer_user_id));

  // 5,200 SHA-512 rounds per party: off the task threads, before the database is touched.
  auto digits = [mine, peer] {
    return combine_safety_number(safety_number_digits(mine->key, mine->user_id),
                                 safety_number_digits(peer->key, peer->user_id));
  };
  // The pool reads the keys through `mine` and `peer`, so `rows` must stay unchanged until this
  // await returns.
  auto digits_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(digits));
  std::string safety_number = co_await std::move(digits_call);
  SafetyNumber out{.safety_number = std::move(safety_number),
                   .status = {},
                   .peer_identity_version = peer->identity_version,
                   .qr_payload = safety_key_payload(mine->key, peer->key)};

  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  // Reached only when the number is ready; an error here discards it and fails the command.
  auto status = settle_pin_status(*slot.connection, my_user_id, *peer);
  if (!status) co_return std::unexpected(std::move(status.error()));
  out.status = std::move(*status);
  co_return out;
}

asio::awaitable<CoreResult<void>> set_contact_verified(std::shared_ptr<core::AppState> state, std::string peer_user_id,
                                                       bool verified) {
  // The choice applies to the key published now, not to the pinned one, so a contact whose key
  // changed is re-pinned by this.
  auto fetch_call = fetch_peer_account_key(state, peer_user_id);
  auto current = co_await std::move(fetch_call);
  if (!current) co_return std::unexpected(std::move(current.error()));
  CoreResult<void> written;
  {
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    written = pin_and_mark(*slot.connection, *current, verified);
    // A decision taken on the current key answers every change noticed before it.
    if (written) written = dismiss_key_change_notices(*slot.connection, peer_user_id);
  }
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto user_call = core::active_user_for_signing(state);
  // The local result already stands, so having no user to sign for skips the sync without failing
  // the command.
  if (auto user = co_await std::move(user_call)) start_verification_sync(state, std::move(*user));
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<std::vector<KeyChangeNotice>>> list_key_change_notices(
    std::shared_ptr<core::AppState> state, std::vector<std::string> peer_user_ids) {
  // Asking about nobody succeeds even without an open connection.
  if (peer_user_ids.empty()) co_return std::vector<KeyChangeNotice>{};
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return query_key_change_notices(*slot.connection, peer_user_ids);
}

asio::awaitable<CoreResult<std::vector<PeerVerification>>> list_peer_verifications(
    std::shared_ptr<core::AppState> state) {
  CoreResult<std::vector<ContactPin>> pins;
  CoreResult<std::vector<std::string>> unanswered;
  {
    // Both reads happen under one lock, so pins and unanswered peers describe the same moment. It
    // is released before the keys are fetched.
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    pins = read_all_pins(*slot.connection);
    if (pins) unanswered = query_unanswered_key_change_peers(*slot.connection);
  }
  // Checked first: after a failed pin read the second query did not run and `unanswered` still
  // holds its default value, which counts as success.
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  if (!unanswered) co_return std::unexpected(std::move(unanswered.error()));
  if (pins->empty()) co_return std::vector<PeerVerification>{};
  std::vector<std::string> peers;
  peers.reserve(pins->size());
  for (const auto& pin : *pins) peers.push_back(pin.peer_user_id);
  auto fetch_call = fetch_account_keys(state, std::move(peers));
  auto rows = co_await std::move(fetch_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::map<std::string, crypto::Bytes> published;
  for (auto& row : *rows) published.insert_or_assign(row.user_id, std::move(row.key));
  std::vector<PeerVerification> out;
  out.reserve(pins->size());
  for (const auto& pin : *pins) {
    const auto found = published.find(pin.peer_user_id);
    // A peer the server returned no key for counts as not differing. For a pin of A, published A
    // gives false, published B true and no row false; an unanswered notice still sets key_changed
    // in each case.
    const bool differs = found != published.end() && !std::ranges::equal(found->second, pin.account_id_pub);
    out.push_back({.peer_user_id = pin.peer_user_id,
                   .verified = pin.verified,
                   .key_changed = differs || std::ranges::find(*unanswered, pin.peer_user_id) != unanswered->end()});
  }
  co_return out;
}

asio::awaitable<CoreResult<void>> dismiss_key_change(std::shared_ptr<core::AppState> state, std::string peer_user_id) {
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  // Touches no pin and no decision; it just moves the dismissed mark, so a published key that
  // differs from the pin still shows as changed.
  co_return dismiss_key_change_notices(*slot.connection, peer_user_id);
}

namespace {

// The quoted names are the keys of the JSON output, so renaming one changes what readers receive.
constexpr api::WireField<SafetyNumber> kSafetyNumberFields[] = {
    api::field<&SafetyNumber::safety_number>("safety_number"), api::field<&SafetyNumber::status>("status"),
    api::field<&SafetyNumber::peer_identity_version>("peer_identity_version"),
    api::field<&SafetyNumber::qr_payload>("qr_payload")};
constexpr api::WireRecord<SafetyNumber> kSafetyNumber{"struct SafetyNumber", kSafetyNumberFields, api::WireForms::object};
constexpr api::WireField<KeyChangeNotice> kKeyChangeNoticeFields[] = {
    api::field<&KeyChangeNotice::id>("id"), api::field<&KeyChangeNotice::peer_user_id>("peer_user_id"),
    api::field<&KeyChangeNotice::detected_at>("detected_at")};
constexpr api::WireRecord<KeyChangeNotice> kKeyChangeNotice{"struct KeyChangeNotice", kKeyChangeNoticeFields,
                                                            api::WireForms::object};
constexpr api::WireField<PeerVerification> kPeerVerificationFields[] = {
    api::field<&PeerVerification::peer_user_id>("peer_user_id"), api::field<&PeerVerification::verified>("verified"),
    api::field<&PeerVerification::key_changed>("key_changed")};
constexpr api::WireRecord<PeerVerification> kPeerVerification{"struct PeerVerification", kPeerVerificationFields,
                                                              api::WireForms::object};

}  // namespace

// The type_identity argument carries a type and no data, which lets overload resolution pick the
// table without an object at hand.
const api::WireRecord<SafetyNumber>& wire_record(std::type_identity<SafetyNumber>) { return kSafetyNumber; }
const api::WireRecord<KeyChangeNotice>& wire_record(std::type_identity<KeyChangeNotice>) { return kKeyChangeNotice; }
const api::WireRecord<PeerVerification>& wire_record(std::type_identity<PeerVerification>) { return kPeerVerification; }

nlohmann::ordered_json to_json(const SafetyNumber& number) { return api::to_wire_json(number); }

nlohmann::ordered_json to_json(const std::vector<KeyChangeNotice>& notices) { return api::to_wire_json(notices); }

nlohmann::ordered_json to_json(const std::vector<PeerVerification>& verifications) {
  return api::to_wire_json(verifications);
}

}  // namespace venlox::engine::safety
