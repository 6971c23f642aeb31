/*
 * Keeps the records on this device that sign-in relies on: the device id and login address per
 * user in the keystore, and the index of known accounts. The device id also lives in memory in the
 * state's ds().device_id, and the methods that store a new id set that copy after the keystore has
 * accepted it. Changes to the index are handed the same process-wide lock. The last step of a
 * sign-in ties these together and builds the session user.
 */
#include "venlox/engine/account/sign_in_bookkeeping.hpp"

#include <fmt/core.h>

#include "venlox/api/ulid.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "crash_point.hpp"

namespace venlox::engine {

namespace {

std::string entry_name(std::string_view name) { return std::string(name); }

std::string text_of(const crypto::SecretBytes& bytes) {
  // Copies the bytes without checking them, so callers test for valid UTF-8 before they use the
  // text.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<core::CoreResult<void>> store_device_id(std::shared_ptr<core::AppState> state, std::string user_id,
                                                        std::string device_id) {
  auto store_call = state->keystore().store_for_user(entry_name(kDeviceIdEntry), std::move(user_id),
                                                     crypto::SecretBytes(crypto::as_bytes(device_id)));
  co_return co_await std::move(store_call);
}

core::CoreResult<std::string> fresh_ulid() {
  auto ulid = api::new_ulid();
  if (!ulid) return std::unexpected(core::CoreError::crypto("no random bytes for a device id"));
  return std::move(*ulid);
}

}  // namespace

// The id already stored wins, and the proposal counts only when there is none: with "A" stored,
// proposing "B" returns "A". Either way the copy in memory is set to the id returned.
asio::awaitable<core::CoreResult<std::string>> load_or_create_device_id(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id,
                                                                        std::string proposed_device_id) {
  auto load_call = state->keystore().load_for_user(entry_name(kDeviceIdEntry), user_id);
  auto stored = co_await std::move(load_call);
  // A failed load must not pass for an absent entry, or the proposal would overwrite an id that
  // this device already has.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string device_id;
  if (*stored) {
    device_id = text_of(**stored);
    // Damaged text is reported and left as it is, not replaced by the proposal.
    if (!text::is_valid_utf8(device_id)) {
      co_return std::unexpected(core::CoreError::message("corrupt device_id in keystore: invalid utf-8 sequence"));
    }
  } else {
    auto store_call = store_device_id(state, user_id, proposed_device_id);
    // Storing comes first, so when the keystore refuses the write, the id in memory stays as it
    // was.
    if (auto stored_now = co_await std::move(store_call); !stored_now) co_return std::unexpected(std::move(stored_now.error()));
    device_id = std::move(proposed_device_id);
  }
  co_await state->ds().device_id.set(device_id);
  co_return device_id;
}

// Works on this device only and sends nothing to the service. Each call draws a fresh ULID as the
// proposal and drops it when an id is already stored, so repeated calls for one user give the same
// id.
asio::awaitable<core::CoreResult<std::string>> register_device_id(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id) {
  auto proposal = fresh_ulid();
  if (!proposal) co_return std::unexpected(std::move(proposal.error()));
  auto load_call = load_or_create_device_id(state, std::move(user_id), std::move(*proposal));
  auto device_id = co_await std::move(load_call);
  if (device_id) core::diag_logf("[auth] device registered: {}", *device_id);
  co_return device_id;
}

// Decides which device id to use and registers it when needed. Say "A" is stored and "B" is
// proposed: without the account key, "B" replaces "A" and is registered; with the key, "A" stays
// and no registration is sent. With nothing stored, the proposal is saved at once, both ids are
// equal, and it is registered whether or not the key is held.
asio::awaitable<core::CoreResult<void>> ensure_device_registered(std::shared_ptr<core::AppState> state,
                                                                 std::string user_id, std::string proposed_device_id,
                                                                 core::SecretText session_token) {
  auto load_call = load_or_create_device_id(state, user_id, proposed_device_id);
  auto local = co_await std::move(load_call);
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto has_key_call = has_account_id_key(state, user_id);
  auto has_key = co_await std::move(has_key_call);
  // A failed check counts as not holding the key, which lets the proposed id replace the stored
  // one below.
  const bool holds_key = has_key && *has_key;

  std::string chosen = *local;
  if (!holds_key && *local != proposed_device_id) {
    auto store_call = store_device_id(state, user_id, proposed_device_id);
    if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
    // The load above put the old id in memory, so the copy there has to follow the keystore.
    co_await state->ds().device_id.set(proposed_device_id);
    chosen = proposed_device_id;
  }
  // Only reached with unequal ids when the key is held, since the block above has made them equal
  // otherwise.
  if (chosen != proposed_device_id) {
    // A device that holds the account key keeps its own id and is registered already. It
    // still keeps the verified e-mail's session: after a restart that session is the only
    // way it can talk to the service before its PIN opens the database, which is what
    // recovering with the Secret Key after a forgotten PIN needs.
    auto register_call = register_device_id(state, user_id);
    // An id is already stored at this point, so this call reads it back and discards its own
    // proposal.
    auto kept = co_await std::move(register_call);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    auto session_token_call = state->ds().device_flow_session.set(std::move(session_token));
    co_await std::move(session_token_call);
    co_return core::CoreResult<void>{};
  }
  core::RegisterDeviceRequest request{.device_id = chosen, .device_name = std::string(kDeviceName)};
  // The request gets a clone of the token, because the original is kept as the device flow session
  // once the service has accepted.
  auto register_call = core::ds_register_device(state, session_token.clone(), std::move(request));
  if (auto registered = co_await std::move(register_call); !registered) {
    co_return std::unexpected(std::move(registered.error()));
  }
  // Set only after a successful registration, so a refused one leaves the earlier session
  // untouched.
  auto session_token_call = state->ds().device_flow_session.set(std::move(session_token));
  co_await std::move(session_token_call);
  co_return core::CoreResult<void>{};
}

// Reports failure as false and logs it instead of returning an error, because sign-in can go on
// without the stored address. The migration below uses the result to decide whether the old copy
// may be erased.
asio::awaitable<bool> persist_login_email(std::shared_ptr<core::AppState> state, std::string user_id,
                                          std::string email) {
  auto store_call = state->keystore().store_for_user(entry_name(kLoginEmailEntry), user_id,
                                                     crypto::SecretBytes(crypto::as_bytes(email)));
  auto stored = co_await std::move(store_call);
  if (stored) co_return true;
  core::diag_logf("[auth] could not persist the login address for {}: {}", user_id, stored.error().display());
  co_return false;
}

asio::awaitable<std::optional<std::string>> read_login_email(std::shared_ptr<core::AppState> state,
                                                             std::string user_id) {
  auto load_call = state->keystore().load_for_user(entry_name(kLoginEmailEntry), std::move(user_id));
  auto stored = co_await std::move(load_call);
  // A load error, an absent entry and invalid UTF-8 all look the same to the caller: no address.
  if (!stored || !*stored) co_return std::nullopt;
  std::string text = text_of(**stored);
  if (!text::is_valid_utf8(text)) co_return std::nullopt;
  co_return text;
}

// Loads the index and moves any login addresses in it to the keystore. They are erased from the
// index only when every one has a keystore copy: if one of two cannot be stored, both stay in the
// file and the next load tries again. The index returned is the one read before erasing, so its
// accounts may still carry addresses.
asio::awaitable<core::CoreResult<core::AccountsIndex>> load_accounts_index_with_migration(
    std::shared_ptr<core::AppState> state) {
  auto index = core::load_accounts_index(state->paths());
  if (!index) co_return index;
  bool any_address = false;
  bool all_stored = true;
  for (const auto& account : index->accounts) {
    if (!account.email) continue;
    any_address = true;
    auto read_call = read_login_email(state, account.user_id);
    // An address already in the keystore is kept, and the one in the index does not overwrite it.
    if (auto kept = co_await std::move(read_call)) continue;
    auto persist_call = persist_login_email(state, account.user_id, *account.email);
    if (!co_await std::move(persist_call)) all_stored = false;
  }
  // Without any_address, an index that holds no addresses would be sent for erasing on every load.
  if (any_address && all_stored) {
    // A failed erase is only logged: the keystore copies exist, and the next load finds the
    // addresses and tries again.
    if (auto erased = erase_legacy_login_emails(*state); !erased) {
      core::diag_logf("[auth] could not erase legacy login addresses from accounts.json: {}",
                      erased.error().display());
    }
  }
  co_return index;
}

core::CoreResult<void> record_signed_in_account(core::AppState& state, std::string_view user_id,
                                                std::string_view username) {
  // The lock comes from the process state, and this wrapper and the three after it all pass the
  // same one, so changes to the index can take turns.
  return core::record_signed_in_account_in(state.paths().server_data_dir(), state.process().accounts_index_lock(),
                                           user_id, username);
}

core::CoreResult<void> forget_account(core::AppState& state, std::string_view user_id) {
  return core::forget_account_in(state.paths().server_data_dir(), state.process().accounts_index_lock(), user_id);
}

core::CoreResult<void> erase_legacy_login_emails(core::AppState& state) {
  return core::erase_legacy_login_emails_in(state.paths().server_data_dir(), state.process().accounts_index_lock());
}

core::CoreResult<void> clear_last_active_user(core::AppState& state) {
  return core::clear_last_active_user_in(state.paths().server_data_dir(), state.process().accounts_index_lock());
}

// Shared end of both sign-in roads. By now the device must be bound and registered, as nothing
// here does that.
asio::awaitable<core::CoreResult<SessionUser>> complete_sign_in(std::shared_ptr<core::AppState> state,
                                                                SignInOutcome outcome) {
  auto needs_call = needs_reenrollment(state, outcome.user_id, outcome.has_identity);
  const bool enrollment_required = co_await std::move(needs_call);
  // A failure here ends the sign-in, because the index is where get_session looks for the account
  // to resume at the next start.
  if (auto recorded = record_signed_in_account(*state, outcome.user_id, outcome.username); !recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  crash_point("sign_in:1");
  auto persist_call = persist_login_email(state, outcome.user_id, outcome.email);
  // The result is ignored on purpose, as the helper logs a failure itself. Without the stored
  // address, get_session later shows an empty e-mail and known_user_for cannot match the account.
  co_await std::move(persist_call);
  // The fields are moved out only now, after the calls above have used them.
  co_return SessionUser{.id = std::move(outcome.user_id),
                        .email = std::move(outcome.email),
                        .username = std::move(outcome.username),
                        .new_secret_key = std::move(outcome.new_secret_key),
                        .enrollment_required = enrollment_required};
}

}  // namespace venlox::engine
