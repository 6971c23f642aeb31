/*
 * Works out which account this device should resume, starting from the last active user in the
 * accounts index. The full query also needs a usable keystore, asks the service whether the
 * account still exists, and settles the device id and whether enrollment is required. An
 * unreadable index or keystore ends it with an error, while a failed probe or device id step is
 * logged and passed over. The short query reads just the index and whether keys are held in
 * memory.
 */
#include "venlox/engine/account/session_query.hpp"

#include <algorithm>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"

namespace venlox::engine {

boost::asio::awaitable<core::CoreResult<std::optional<SessionUser>>> get_session(
    std::shared_ptr<core::AppState> state) {
  auto load_call = load_accounts_index_with_migration(state);
  auto index = co_await std::move(load_call);
  if (!index) co_return std::unexpected(std::move(index.error()));
  // Points into index->accounts, so the index must stay unchanged while it is used. It stays null
  // when no last active user is recorded and also when the recorded id has no entry in the list.
  const core::AccountInfo* active = nullptr;
  if (index->last_active_user) {
    for (const auto& account : index->accounts) {
      if (account.user_id == *index->last_active_user) {
        active = &account;
        break;
      }
    }
  }
  if (!active) {
    core::diag_log("[session] no last_active_user in accounts index \u2014 showing login");
    co_return std::nullopt;
  }
  const std::string user_id = active->user_id;
  const std::string username = active->username;

  // Before any entry is read: keys in a store that cannot be reached must not look missing,
  // or the window would offer to set up this device anew.
  auto backend_call = state->keystore().backend();
  if (auto backend = co_await std::move(backend_call); !backend) {
    core::diag_logf("[session] the keystore cannot be used ({})", backend.error().display());
    co_return std::unexpected(std::move(backend.error()));
  }

  auto email_call = read_login_email(state, user_id);
  // The address is only shown, so a missing or unreadable one becomes an empty string and does not
  // hold up the session.
  const std::string email = (co_await std::move(email_call)).value_or("");

  auto probe_call = core::probe_account(state, user_id);
  auto probe = co_await std::move(probe_call);
  // A failed probe and a negative answer are kept apart: when the service cannot be asked, the
  // account stays and the local record is used; when it answers that the account does not exist,
  // the entry is dropped and the caller gets no session.
  if (!probe) {
    core::diag_logf("[session] account probe failed ({}); proceeding from accounts.json", probe.error().display());
  } else if (!probe->exists) {
    core::diag_logf("[session] the DS has no account {}; removing it from this device's list", user_id);
    (void)forget_account(*state, user_id);
    co_return std::nullopt;
  }

  auto register_call = register_device_id(state, user_id);
  // Comes after the probe, so no device id is created for an account that the service has just
  // reported as gone.
  if (auto device_id = co_await std::move(register_call); !device_id) {
    core::diag_logf("[session] register_device failed for user {} ({}); proceeding from accounts.json", user_id,
                    device_id.error().display());
  }
  // This is false when the probe failed as well as when the service reports no identity.
  const bool has_identity = probe && probe->has_identity;
  auto needs_call = needs_reenrollment(state, user_id, has_identity);
  const bool enrollment_required = co_await std::move(needs_call);
  // A first sign-in that stopped before its PIN shows its Secret Key again.
  std::optional<core::SecretText> pending_secret_key;
  auto pending_call = state->keystore().load_for_user(std::string(core::kPendingSecretKeyEntry), user_id);
  // Three things must hold: the load worked, an entry exists, and no enrollment is required.
  // Otherwise the session carries no Secret Key.
  if (auto pending = co_await std::move(pending_call); pending && *pending && !enrollment_required) {
    pending_secret_key = core::SecretText(std::move(**pending));
  }
  co_return SessionUser{.id = user_id,
                        .email = email,
                        .username = username,
                        .new_secret_key = std::move(pending_secret_key),
                        .enrollment_required = enrollment_required};
}

boost::asio::awaitable<core::CoreResult<std::optional<LastAccount>>> peek_last_account(
    std::shared_ptr<core::AppState> state) {
  auto index = core::load_accounts_index(state->paths());
  if (!index) co_return std::unexpected(std::move(index.error()));
  if (!index->last_active_user) co_return std::nullopt;
  const auto entry = std::ranges::find(index->accounts, *index->last_active_user, &core::AccountInfo::user_id);
  // A recorded id with no matching entry is reported as no account, the same answer as when none
  // is recorded.
  if (entry == index->accounts.end()) co_return std::nullopt;
  LastAccount out{.user_id = entry->user_id, .username = entry->username};
  {
    auto& keys = state->unlocked_keys();
    // The lock is held just long enough to look at the value, so the flag describes that moment
    // and may be out of date by the time the caller reads it.
    auto guard = co_await keys.mutex.lock();
    out.is_unlocked = keys.value.has_value();
  }
  co_return out;
}

namespace {
constexpr api::WireField<LastAccount> kLastAccountFields[] = {api::field<&LastAccount::user_id>("user_id"),
                                                              api::field<&LastAccount::username>("username"),
                                                              api::field<&LastAccount::is_unlocked>("is_unlocked")};
constexpr api::WireRecord<LastAccount> kLastAccount{"struct LastAccount", kLastAccountFields};
}  // namespace

const api::WireRecord<LastAccount>& wire_record(std::type_identity<LastAccount>) { return kLastAccount; }

api::ordered_json last_account_json(const LastAccount& account) { return api::to_wire_json(account); }

}  // namespace venlox::engine
