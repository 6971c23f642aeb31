/*
 * Sets or changes the PIN. The account's keys come from checking the old PIN, from memory or from
 * plain keystore entries, and are wrapped under a key derived from the new PIN. The wrapped set is
 * written under staged names and read back before the live names are touched. The keys are then
 * installed in the shared state under the unlock gate, and the database is opened unless it is
 * already open with the same keys. The notification key, device certificate and welcome reset come
 * last, and a failure there does not undo the PIN.
 */
#include "venlox/engine/pin/set_pin.hpp"

#include <fmt/core.h>

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/account/keystore_entries.hpp"
#include "venlox/engine/pin/pin_check.hpp"
#include "venlox/engine/pin/pin_clock.hpp"
#include "venlox/engine/pin/setup_costs.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "crash_point.hpp"

namespace venlox::engine {

namespace {

using core::CoreError;
using core::CoreResult;

// One write of a PIN setup, with the crash point after it (numbered from 1 in write order).
asio::awaitable<CoreResult<void>> write_step(core::UserEntries& entries, std::string entry, std::string user_id,
                                             crypto::ByteView value, int step) {
  auto store_call = entries.store(std::move(entry), std::move(user_id), crypto::SecretBytes(value));
  auto stored = co_await std::move(store_call);
  // The crash point sits before the return, so it is reached after a failed write too.
  crash_point(fmt::format("set_pin:{}", step));
  co_return stored;
}

// Returns nothing: what the removal reports is dropped, so a staged entry that stays behind does
// not fail the setup.
asio::awaitable<void> remove_step(core::UserEntries& entries, std::string entry, std::string user_id, int step) {
  auto remove_call = entries.remove(std::move(entry), std::move(user_id));
  co_await std::move(remove_call);
  crash_point(fmt::format("set_pin:{}", step));
}

// Step 8 on the staged names: the record and its verifier, then each wrapped key opened
// with the key still in memory and compared with what was wrapped.
asio::awaitable<CoreResult<void>> read_back_staged(core::UserEntries& entries, const std::string& user_id,
                                                   const core::PinKey& key, const core::UnlockedKeys& keys) {
  // A read error is passed on as it is, while a read that succeeds but finds nothing becomes the
  // read-back error, since the write before it had reported success.
  auto meta_call = read_pin_meta(entries, staged_entry_name(core::kPinMetaEntry), user_id);
  auto meta = co_await std::move(meta_call);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (!*meta) co_return std::unexpected(pin_read_back_error(core::kPinMetaEntry));
  if (!core::pin_key_opens_verifier(key, **meta)) co_return std::unexpected(pin_read_back_error("the PIN verifier"));
  const std::pair<std::string_view, const crypto::SecretBytes*> wrapped[] = {
      {core::kDbKeyWrappedEntry, &keys.db_key}, {core::kAccountIdKeyWrappedEntry, &keys.account_seed}};
  for (const auto& [entry, expected] : wrapped) {
    auto read_call = entries.read(staged_entry_name(entry), user_id);
    auto read = co_await std::move(read_call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return std::unexpected(pin_read_back_error(entry));
    // Opening the entry is not proof enough, so the bytes are compared as well. If the two wrapped
    // entries were swapped, for example, both could open under the same PIN key, and the
    // comparison would still catch it.
    auto unwrapped = core::unwrap_secret(key, **read);
    const bool same = unwrapped && *unwrapped == *expected;
    if (!same) co_return std::unexpected(pin_read_back_error(entry));
  }
  co_return CoreResult<void>{};
}

// The keys a first PIN wraps: this user's unlocked keys, else the plain keystore entries.
asio::awaitable<CoreResult<core::UnlockedKeys>> keys_for_first_pin(std::shared_ptr<core::AppState> state,
                                                                   core::UserEntries& entries, std::string user_id) {
  {
    // The lock covers just the copy: the slot keeps its own keys, the caller gets a clone, and the
    // keystore reads below run after the lock is released. Keys of another user in the slot are
    // passed over.
    auto& slot = state->unlocked_keys();
    auto guard = co_await slot.mutex.lock();
    if (slot.value && slot.value->user_id == user_id) co_return slot.value->clone();
  }
  core::UnlockedKeys keys{user_id, {}, {}};
  const std::pair<std::string_view, crypto::SecretBytes*> plain[] = {{core::kDbKeyEntry, &keys.db_key},
                                                                      {core::kAccountIdKeyEntry, &keys.account_seed}};
  // Both entries must be present. If the first is found and the second is missing, the half-filled
  // keys are discarded and the caller gets the error, so no PIN is set up with one key missing.
  for (const auto& [entry, into] : plain) {
    auto read_call = entries.read(std::string(entry), user_id);
    auto read = co_await std::move(read_call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return std::unexpected(CoreError::message("no key material to wrap; sign in again"));
    *into = std::move(**read);
  }
  co_return keys;
}

// The answer describes the moment the lock was held. set_pin_with asks while holding the unlock
// gate, which keeps unlock() from putting in another connection before the answer is used.
asio::awaitable<bool> database_open(core::AppState& state) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  co_return slot.connection.has_value();
}

}  // namespace

// The promise about existing keys holds because read_back_staged calls this before a live entry
// has been written.
CoreError pin_read_back_error(std::string_view what) {
  return CoreError::crypto(fmt::format(
      "PIN setup could not verify {} after writing it; the device keystore accepted the write but did not return it. "
      "Your existing keys have been left in place \u2014 try again.",
      what));
}

// Everything that can fail without touching the keystore, from the salt to the wrapping, runs
// before the first write. While staging, the old live entries are untouched; while the live names
// are rewritten, the staged set is complete and checked; the staged names go once the live set is
// whole.
asio::awaitable<CoreResult<void>> store_pin_protected_keys(core::UserEntries& entries, asio::thread_pool& pool,
                                                           const core::UnlockedKeys& keys, core::SecretText new_pin,
                                                           core::PinCosts costs) {
  auto salt = crypto::random_bytes(core::kPinSaltSize);
  if (!salt) co_return std::unexpected(CoreError::crypto(std::string(crypto::crypto_error_name(salt.error()))));
  auto derive_call = derive_pin_key_on(pool, std::move(new_pin), *salt, costs);
  auto key = co_await std::move(derive_call);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The record must carry the same salt and costs as the derivation above, because a later check
  // with other values would arrive at a different key.
  auto meta = core::new_pin_meta(*key, *salt, costs, unix_seconds_now());
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto db_wrapped = core::wrap_secret(*key, keys.db_key);
  if (!db_wrapped) co_return std::unexpected(std::move(db_wrapped.error()));
  auto seed_wrapped = core::wrap_secret(*key, keys.account_seed);
  if (!seed_wrapped) co_return std::unexpected(std::move(seed_wrapped.error()));
  const crypto::Bytes meta_bytes = core::encode_pin_meta(*meta);
  const std::string& user_id = keys.user_id;

  // Written in the order db_key_wrapped, account_id_key_wrapped, pin_meta: first staged,
  // then live with the record first, then the staged names deleted record first.
  const std::pair<std::string_view, crypto::ByteView> staged[] = {{core::kDbKeyWrappedEntry, *db_wrapped},
                                                                  {core::kAccountIdKeyWrappedEntry, *seed_wrapped},
                                                                  {core::kPinMetaEntry, meta_bytes}};
  // The counter runs on through the three loops, so staged writes are steps 1 to 3, live writes
  // are 4 to 6, and removals start at 7.
  int step = 0;
  for (const auto& [entry, value] : staged) {
    auto write_call = write_step(entries, staged_entry_name(entry), user_id, value, ++step);
    if (auto written = co_await std::move(write_call); !written) co_return std::unexpected(std::move(written.error()));
  }
  // A failure here returns with the live entries and the plain keys still as they were.
  auto verify_call = read_back_staged(entries, user_id, *key, keys);
  if (auto verified = co_await std::move(verify_call); !verified) co_return std::unexpected(std::move(verified.error()));
  // Between steps 4 and 6 the live names can hold a new record beside keys wrapped under the old
  // PIN. The staged set covers that stretch, so it must not be removed any earlier.
  const std::pair<std::string_view, crypto::ByteView> live[] = {{core::kPinMetaEntry, meta_bytes},
                                                                {core::kDbKeyWrappedEntry, *db_wrapped},
                                                                {core::kAccountIdKeyWrappedEntry, *seed_wrapped}};
  for (const auto& [entry, value] : live) {
    auto write_call = write_step(entries, std::string(entry), user_id, value, ++step);
    if (auto written = co_await std::move(write_call); !written) co_return std::unexpected(std::move(written.error()));
  }
  for (std::string& entry : staged_entry_names()) {
    auto remove_call = remove_step(entries, std::move(entry), user_id, ++step);
    co_await std::move(remove_call);
  }
  // The plain entries go last: until the live set is complete, they may be where a first PIN's
  // keys can still be read after a crash.
  auto plain_call = forget_plain_keys(entries, user_id);
  co_await std::move(plain_call);
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> set_pin_with(std::shared_ptr<core::AppState> state, core::UserEntries& entries,
                                               std::optional<core::SecretText> old_pin, core::SecretText new_pin,
                                               core::PinCosts costs) {
  if (auto valid = core::validate_pin_format(new_pin.view()); !valid) co_return std::unexpected(std::move(valid.error()));
  auto index = core::load_accounts_index(state->paths());
  if (!index || !index->last_active_user) {
    co_return std::unexpected(CoreError::message("no active user; call verify_otp first"));
  }
  const std::string user_id = *index->last_active_user;
  const bool first_pin = !old_pin.has_value();

  // A CoreResult has to start with a value or an error; both branches below overwrite this
  // placeholder.
  CoreResult<core::UnlockedKeys> keys = std::unexpected(CoreError::not_initialized());
  if (old_pin) {
    if (auto valid = core::validate_pin_format(old_pin->view()); !valid) co_return std::unexpected(std::move(valid.error()));
    auto check_call = unlock_keys_with_pin(pin_check_context(*state, entries), user_id, std::move(*old_pin));
    keys = co_await std::move(check_call);
  } else {
    auto first_call = keys_for_first_pin(state, entries, user_id);
    keys = co_await std::move(first_call);
  }
  if (!keys) co_return std::unexpected(std::move(keys.error()));

  // Changing the PIN changes the wrapping and not the database key itself, so the database does
  // not have to be encrypted again.
  auto store_call = store_pin_protected_keys(entries, state->runtime().blocking_pool(), *keys, std::move(new_pin), costs);
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  // Runs after the wrapped keys are stored, so a setup that failed earlier leaves these entries
  // alone.
  if (first_pin) {
    std::vector<std::string> session = {std::string(core::kSessionEntry)};
    auto session_call = remove_entries(entries, user_id, std::move(session));
    co_await std::move(session_call);
    auto device_unlock_call = forget_device_unlock_key(entries, user_id);
    co_await std::move(device_unlock_call);
  }

  bool fresh_store = false;
  {
    // unlock() takes the same gate, which keeps installing the keys and opening the database one
    // unit. Without it, one call's keys could end up beside the other call's connection.
    auto gate = co_await state->account().unlock_gate.lock();
    crypto::SecretBytes db_key = keys->db_key.clone();
    auto install_call = install_unlocked_session(state, keys->clone());
    const bool same_keys = co_await std::move(install_call);
    // Recorded before the database is opened, because activate_local_database clears this time
    // again when the opening fails.
    auto record_call = record_last_unlock(state, user_id);
    co_await std::move(record_call);
    bool already_open = false;
    // When the PIN is changed in an unlocked session, user and database key match and the
    // connection is present, so it stays in use and fresh_store stays false. With different keys
    // an open connection does not count, and the database is activated anew.
    if (same_keys) {
      auto open_call = database_open(*state);
      already_open = co_await std::move(open_call);
    }
    if (!already_open) {
      auto activate_call = activate_local_database(state, user_id, std::move(db_key));
      auto activated = co_await std::move(activate_call);
      // The new PIN is already stored here, so this error means that the database did not open,
      // not that the old PIN still applies.
      if (!activated) co_return std::unexpected(std::move(activated.error()));
      fresh_store = *activated;
    }
  }
  auto escrow_call = update_notification_key_escrow(state, user_id);
  co_await std::move(escrow_call);
  if (auto device_id = co_await state->ds().device_id.get()) {
    auto ensure_call = ensure_device_cert(state, user_id, *device_id, std::nullopt);
    if (auto ensured = co_await std::move(ensure_call); !ensured) {
      core::diag_logf("[pin] set_pin: ensure_device_cert failed (non-fatal): {}", ensured.error().display());
    }
  }
  if (fresh_store) {
    auto reset_call = reset_welcome_delivery(state, user_id);
    co_await std::move(reset_call);
  }
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> set_pin(std::shared_ptr<core::AppState> state,
                                          std::optional<core::SecretText> old_pin, core::SecretText new_pin) {
  // The entries object lives in this coroutine's frame and is passed on by reference; awaiting
  // set_pin_with here keeps it alive until the work is done.
  core::KeystoreUserEntries entries(state->keystore());
  auto set_call = set_pin_with(state, entries, std::move(old_pin), std::move(new_pin), pin_setup_costs());
  co_return co_await std::move(set_call);
}

}  // namespace venlox::engine
