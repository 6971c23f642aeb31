/*
 * Turns a correct PIN into a running session: the PIN check yields the keys, which go into one
 * shared slot, and the database they open goes into another. Both steps happen under the unlock
 * gate; certificate healing and the other follow-up work start once it is released. Each
 * activation of the database raises a generation number, which background healing carries along to
 * tell its own opening from a later one. PIN setup uses several of these steps too, so a change in
 * their order or failure behaviour reaches both callers. Trouble after the database is open does
 * not fail the unlock.
 */
#include "venlox/engine/pin/unlock.hpp"

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/upkeep.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_entries.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/account/keystore_entries.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/catch_up_pass.hpp"
#include "venlox/engine/pin/pin_check.hpp"
#include "venlox/engine/pin/unlock_tasks.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/engine/stores/message_store/retention.hpp"

namespace venlox::engine {

namespace {

using core::CoreError;
using core::CoreResult;


// What opening the database found, before the connection goes into the slot, and the
// readers of the two start-up checks (none when one could not be opened: that check then
// reads under the slot's lock).
struct OpenedDatabase {
  core::db::Connection connection;
  // True when mls_kv held no rows at opening. It later decides on the fresh MLS user, the welcome
  // reset and an inline certificate heal.
  bool fresh_store = false;
  std::optional<core::db::Connection> search_reader;
  std::optional<core::db::Connection> unread_reader;
};

// A reader of the database just opened, with the same key; cheap, as nothing is read until
// a check is due.
std::optional<core::db::Connection> open_check_reader(const std::filesystem::path& dir, const std::string& user_id,
                                                      const crypto::SecretBytes& db_key) {
  auto path = core::db::local_database_path(dir, user_id);
  // A missing path and a failed opening give the same empty result, though the second is logged;
  // neither stops the unlock.
  if (!path) return std::nullopt;
  auto reader = core::db::open_reading_connection(*path, db_key.view());
  if (!reader) {
    core::diag_logf("[db] a start-up check reads under the database's lock (no second connection: {})",
                    reader.error().display());
    return std::nullopt;
  }
  return std::move(*reader);
}

// Opening and the upkeep that must see the database before anyone else does; file and
// SQL work, so it runs on the blocking pool.
CoreResult<OpenedDatabase> open_and_tidy(const std::filesystem::path& dir, const std::string& user_id,
                                         const crypto::SecretBytes& db_key, core::StateLock& state_lock) {
  // An error from the opening or from the count below ends the whole activation, while a failed
  // message eviction is logged and passed over.
  auto conn = core::db::open_local_database(dir, user_id, db_key.view(), state_lock);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // An empty MLS store makes this device start over (key packages, a fresh MLS user, a
  // welcome reset): only a count that was read may decide that, never a failed read.
  auto count = conn->query_optional_integer("SELECT COUNT(*) FROM mls_kv");
  if (!count) return std::unexpected(std::move(count.error()));
  // A count without a value is treated as an empty store: no value or 0 gives true, 12 gives
  // false.
  const bool fresh = !*count || **count == 0;
  if (auto evicted = message_store::apply_message_retention(*conn); !evicted) {
    core::diag_logf("[state] startup message eviction failed (non-fatal): {}", evicted.error().display());
  }
  core::db::prune_known_envelopes(*conn);
  core::db::prune_pending_message_changes(*conn);
  core::db::mark_user_cache_stale(*conn);
  // Written while the connection is still private to this function, so the owed rotation is on
  // record before other code can reach this connection through the slot.
  if (fresh) core::db::record_key_package_rotation_owed(*conn);
  // Braced initialisers run left to right, so conn has already been moved from when the readers
  // open. They need just the directory, user and key, and they open after the upkeep above has
  // run.
  return OpenedDatabase{std::move(*conn), fresh, open_check_reader(dir, user_id, db_key),
                        open_check_reader(dir, user_id, db_key)};
}

// The certificate fingerprint over what ensure_device_cert would publish now; none when
// any input is missing.
asio::awaitable<std::optional<std::string>> current_cert_digest(std::shared_ptr<core::AppState> state,
                                                                std::string user_id,
                                                                std::optional<std::string> device_id) {
  if (!device_id) co_return std::nullopt;
  // Both public key lookups are awaited before this function takes the slot's lock, so that lock
  // is not held across them.
  auto pub_call = load_account_id_pub(state, user_id);
  auto account_id_pub = co_await std::move(pub_call);
  if (!account_id_pub) co_return std::nullopt;
  auto stored_call = state->keystore().load_for_user(std::string(core::kAccountIdPubEntry), user_id);
  auto stored = co_await std::move(stored_call);
  // A stored public key that is absent or could not be read does not end the digest; it goes in as
  // an empty optional. The view points into stored, which therefore has to outlive the digest call
  // below.
  std::optional<crypto::ByteView> stored_view;
  if (stored && *stored) stored_view = (*stored)->view();
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  auto keys = device_signer_public_keys(*slot.connection, state->ds().signers, user_id, *device_id);
  if (!keys) co_return std::nullopt;
  co_return device_cert_marker_digest(user_id, *device_id, keys->ed25519, keys->mldsa, *account_id_pub, stored_view);
}

// A closed database, a failed query and a missing row all come back as none. cert_heal_reason
// answers none with a reason to heal, so an unreadable marker costs an extra heal instead of
// passing for a current certificate.
asio::awaitable<std::optional<std::string>> recorded_cert_marker(core::AppState& state) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  auto marker = slot.connection->query_optional_text("SELECT value FROM kv WHERE key = ?1",
                                                     {core::db::SqlValue(kDeviceCertPublishedKey)});
  if (!marker) co_return std::nullopt;
  co_return std::move(*marker);
}

// Runs the same heal steps in one of two ways. If there is a reason to doubt the published
// certificate, they run inline and the unlock waits for them; otherwise they go to a background
// pass and the unlock carries on.
asio::awaitable<void> heal_device_certs(std::shared_ptr<core::AppState> state, std::string user_id, bool fresh_store) {
  auto device_id = co_await state->ds().device_id.get();
  const bool session_token = (co_await state->ds().otp_session.get()).has_value();
  auto digest_call = current_cert_digest(state, user_id, device_id);
  auto digest = co_await std::move(digest_call);
  auto marker_call = recorded_cert_marker(*state);
  auto marker = co_await std::move(marker_call);
  const auto reason = cert_heal_reason(session_token, fresh_store, marker, digest);
  if (reason) {
    core::diag_logf("[pin] unlock: device cert heal inline ({})", cert_heal_reason_name(*reason));
    // A catch-up pass that is already running is left to finish first, as it may be doing these
    // same steps for an earlier unlock.
    if (auto pass = current_catch_up_pass(*state)) co_await pass->wait();
    auto steps_call = run_cert_heal_steps(state, user_id, device_id, fresh_store, std::nullopt);
    co_await std::move(steps_call);
    co_return;
  }
  // activate_local_database adds 1 when it installs a connection. If this reads 4 and the user
  // unlocks again, the counter becomes 5, so steps that carry 4 can be told apart from the current
  // opening. The inline call above passes none instead.
  const std::uint64_t generation = state->db_generation().load();
  // The lambda is a plain function that copies its captures into the parameters of
  // run_cert_heal_steps. The running steps therefore do not depend on the lambda or on this
  // coroutine's locals.
  auto steps = [state, user_id, device_id, fresh_store, generation](CatchUpMarker) {
    return run_cert_heal_steps(state, user_id, device_id, fresh_store, generation);
  };
  start_catch_up_pass(state, std::move(steps));
}

}  // namespace

api::ordered_json unlock_reply_json(const UnlockReply& reply) {
  api::ordered_json out;
  // The key is written with an explicit null, so a reader of the reply finds it present although a
  // successful unlock has no count to give.
  out["user_id"] = reply.user_id;
  out["attempts_remaining"] = nullptr;
  return out;
}

// There is no default case, which lets a compiler warn about an enumerator without a name here.
// FreshLocalDb breaks out to the final return, so each path still returns a name.
std::string_view cert_heal_reason_name(CertHealReason reason) {
  switch (reason) {
    case CertHealReason::NoMarker:
      return "NoMarker";
    case CertHealReason::MarkerMismatch:
      return "MarkerMismatch";
    case CertHealReason::BootstrapSession:
      return "BootstrapSession";
    case CertHealReason::FreshLocalDb:
      break;
  }
  return "FreshLocalDb";
}

// The order of the tests is their priority: a session token on a fresh store gives
// BootstrapSession, not FreshLocalDb. A digest that could not be computed counts as NoMarker even
// if a marker was read. With no token, an old store and marker and digest both "ab", the result is
// none and the heal can go to the background.
std::optional<CertHealReason> cert_heal_reason(bool session_token_present, bool fresh_store,
                                               const std::optional<std::string>& marker,
                                               const std::optional<std::string>& digest) {
  if (session_token_present) return CertHealReason::BootstrapSession;
  if (fresh_store) return CertHealReason::FreshLocalDb;
  if (!marker || !digest) return CertHealReason::NoMarker;
  if (*marker != *digest) return CertHealReason::MarkerMismatch;
  return std::nullopt;
}

std::string new_media_token() {
  crypto::SecretArray<32> bytes;
  (void)crypto::random_fill(bytes.span());
  return api::hex_encode(bytes.view());
}

// Comparing and replacing happen under one lock, so the answer refers to exactly the keys that
// were pushed out. It is false for an empty slot, another user or another database key; a
// difference in account_seed alone does not count.
asio::awaitable<bool> replace_unlocked_keys(std::shared_ptr<core::AppState> state, core::UnlockedKeys keys) {
  auto& slot = state->unlocked_keys();
  auto guard = co_await slot.mutex.lock();
  const bool same = slot.value && slot.value->user_id == keys.user_id && slot.value->db_key == keys.db_key;
  slot.value = std::move(keys);
  co_return same;
}

// The user id is copied first because the keys are moved away in the next step. Callers hold the
// unlock gate. set_pin_with uses the result to decide whether an open database can stay, while
// unlock() ignores it and activates the database regardless.
asio::awaitable<bool> install_unlocked_session(std::shared_ptr<core::AppState> state, core::UnlockedKeys keys) {
  const std::string user_id = keys.user_id;
  auto replace_call = replace_unlocked_keys(state, std::move(keys));
  const bool same = co_await std::move(replace_call);
  auto clear_call = core::clear_media_cache_on_pool(state->runtime().blocking_pool(), state->process().startup(), user_id);
  co_await std::move(clear_call);
  co_await state->account().media_token.set(new_media_token());
  co_return same;
}

asio::awaitable<void> record_last_unlock(std::shared_ptr<core::AppState> state, std::string user_id) {
  // steady_clock does not jump when the system time is changed, so the time elapsed since the
  // unlock stays right.
  auto record = core::UnlockTime{.user_id = std::move(user_id), .at = std::chrono::steady_clock::now()};
  auto set_call = state->account().last_unlock.set(std::move(record));
  co_await std::move(set_call);
}

asio::awaitable<CoreResult<bool>> activate_local_database(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          crypto::SecretBytes db_key) {
  // The result travels in an optional: a connection has no empty state, which the hop needs.
  auto open = [dir = state_data_dir(*state), user_id, key = std::move(db_key), &lock = state->state_lock()]() {
    return std::optional<CoreResult<OpenedDatabase>>(open_and_tidy(dir, user_id, key, lock));
  };
  auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(open));
  auto hopped = co_await std::move(open_call);
  auto opened = std::move(*hopped);
  // Both callers have installed the keys by now, so a failed opening takes them out again together
  // with the unlock time. Otherwise the state would look unlocked without the database having
  // opened.
  if (!opened) {
    co_await state->unlocked_keys().set(std::nullopt);
    co_await state->account().last_unlock.set(std::nullopt);
    co_return std::unexpected(std::move(opened.error()));
  }
  // Noted before the connection goes into the slot, so code that finds the new database there can
  // already learn that its MLS user is fresh.
  if (opened->fresh_store) core::add_fresh_mls_user(state->account(), user_id);
  {
    // The connection, the new generation and the closed upkeep gate change under one lock, so a
    // holder of that lock does not see the new connection with the old number.
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    slot.connection = std::move(opened->connection);
    state->db_generation().fetch_add(1);
    // The list and the first page the user waits for now come before the index's upkeep.
    core::db::close_upkeep_gate(slot.upkeep_gate, core::db::kUpkeepHeldAfterUnlock);
  }
  // Moves the reader out, so it is meant to be called once for each one. None is passed through,
  // and the check then falls back to the slot's lock.
  auto reading = [&](std::optional<core::db::Connection>& reader) -> std::optional<core::db::ReadingConnection> {
    if (!reader) return std::nullopt;
    return core::db::reading_on(state->runtime(), std::move(*reader));
  };
  // These jobs start after the slot is filled, because they are given the shared slot and would
  // otherwise find no new connection in it.
  core::db::spawn_search_index_upkeep(state->executor(), state->db(), reading(opened->search_reader));
  core::db::spawn_free_page_reclaim(state->executor(), state->db());
  read_state::spawn_unread_counter_upkeep(state, user_id, reading(opened->unread_reader));
  core::set_media_cache_user(state->process().startup(), user_id);
  co_return opened->fresh_store;
}

// What this does is delete the notification key, and just when a database is open. The inner scope
// releases the slot's lock before the keystore is called, and a failure is logged without reaching
// the caller.
asio::awaitable<void> update_notification_key_escrow(std::shared_ptr<core::AppState> state, std::string user_id) {
  {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
  }
  core::KeystoreUserEntries entries(state->keystore());
  auto delete_call = delete_notification_key(entries, std::move(user_id));
  if (auto deleted = co_await std::move(delete_call); !deleted) {
    core::diag_logf("[notify] notification key escrow not updated: {}", deleted.error().display());
  }
}

std::string write_welcome_reset_body(const std::optional<std::string>& device_id, std::string_view user_id) {
  const core::WelcomeResetRequest body{.device_id = device_id, .user_id = std::string(user_id)};
  // If the body cannot be turned into JSON, an empty object is sent instead of giving up on the
  // request.
  return api::to_json_text(api::to_wire_json(body)).value_or("{}");
}

// Returns no result, so a reset that did not go through shows up in the log alone and the unlock
// or PIN setup goes on.
asio::awaitable<void> reset_welcome_delivery(std::shared_ptr<core::AppState> state, std::string user_id) {
  std::optional<std::string> device_id;
  auto read_call = state->keystore().load_for_user(std::string(kDeviceIdEntry), user_id);
  if (auto stored = co_await std::move(read_call); stored && *stored) {
    std::string text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    // Bytes that are not valid UTF-8 are treated like a missing device id; the request still goes
    // out, with the user id alone.
    if (text::is_valid_utf8(text)) device_id = std::move(text);
  }
  const std::string text = write_welcome_reset_body(device_id, user_id);
  auto post_call = core::ds_post(crypto::Bytes(text.begin(), text.end()), state, std::string(core::kWelcomeResetPath),
                                 core::RequestClass::RepeatableWrite);
  auto answer = co_await std::move(post_call);
  if (!answer) {
    core::diag_logf("[mls] reset_welcome_delivery: DS reset failed: {}", answer.error().display());
    co_return;
  }
  // Any 2xx status counts as done, so 204 returns here, while 404 goes on to log the status with
  // whatever body could be read.
  if (answer->status >= 200 && answer->status <= 299) co_return;
  std::string body;
  if (answer->body) {
    auto body_call = core::net::read_body(*answer->body);
    if (auto bytes = co_await std::move(body_call)) body.assign(bytes->begin(), bytes->end());
  }
  core::diag_logf("[mls] reset_welcome_delivery: DS reset {}: {}", answer->status, body);
}

// The steps are independent: a failed one is logged and the next still runs. Without a device id
// the first is skipped, but the welcome reset and the re-signing still take place.
asio::awaitable<void> run_cert_heal_steps(std::shared_ptr<core::AppState> state, std::string user_id,
                                          std::optional<std::string> device_id, bool fresh_store,
                                          std::optional<std::uint64_t> unlock_generation) {
  if (device_id) {
    auto ensure_call = ensure_device_cert(state, user_id, *device_id, unlock_generation);
    if (auto ensured = co_await std::move(ensure_call); !ensured) {
      core::diag_logf("[pin] unlock: ensure_device_cert failed (non-fatal): {}", ensured.error().display());
    }
  }
  if (fresh_store) {
    auto reset_call = reset_welcome_delivery(state, user_id);
    co_await std::move(reset_call);
  }
  auto resign_call = resign_stale_device_certs(state, user_id, unlock_generation);
  if (auto resigned = co_await std::move(resign_call); !resigned) {
    core::diag_logf("[pin] unlock: resign_stale_device_certs failed (non-fatal): {}", resigned.error().display());
  }
}

asio::awaitable<CoreResult<UnlockReply>> unlock(std::shared_ptr<core::AppState> state, std::string user_id,
                                                core::SecretText pin) {
  // A malformed PIN is turned away before the keystore entries or the PIN check are involved.
  if (auto valid = core::validate_pin_format(pin.view()); !valid) co_return std::unexpected(std::move(valid.error()));
  core::KeystoreUserEntries entries(state->keystore());
  auto check_call = unlock_keys_with_pin(pin_check_context(*state, entries), user_id, std::move(pin));
  auto keys = co_await std::move(check_call);
  if (!keys) co_return std::unexpected(std::move(keys.error()));

  bool fresh_store = false;
  {
    // The gate covers the swap of keys and database and is released before the certificate work,
    // so another unlock or PIN setup does not wait for that work.
    auto gate = co_await state->account().unlock_gate.lock();
    // Cloned because the next call takes the keys whole, while opening the database still needs
    // this one.
    crypto::SecretBytes db_key = keys->db_key.clone();
    auto install_call = install_unlocked_session(state, std::move(*keys));
    co_await std::move(install_call);
    // The plain entries are dropped after the PIN check has produced the keys from the wrapped
    // ones, so they are no longer needed to open the account.
    auto plain_call = forget_plain_keys(entries, user_id);
    co_await std::move(plain_call);
    auto activate_call = activate_local_database(state, user_id, std::move(db_key));
    auto activated = co_await std::move(activate_call);
    // activate_local_database has already cleared the installed keys, so the caller can simply
    // report the error and let the user try again.
    if (!activated) co_return std::unexpected(std::move(activated.error()));
    fresh_store = *activated;
  }
  auto escrow_call = update_notification_key_escrow(state, user_id);
  co_await std::move(escrow_call);
  auto heal_call = heal_device_certs(state, user_id, fresh_store);
  co_await std::move(heal_call);
  // The other features' background work of a fresh unlock (unlock_task_list.hpp).
  pin::start_unlock_tasks(state, user_id);
  // Recorded at the end, so the time marks a finished unlock and not its start; an unlock that
  // failed on the way does not get here.
  auto record_call = record_last_unlock(state, user_id);
  co_await std::move(record_call);
  co_return UnlockReply{user_id};
}

}  // namespace venlox::engine
