/*
 * Takes accounts off this device in three ways: signing out, wiping the local data of every listed
 * account, and deleting an account at the service. Each path makes its service calls while the
 * device id and keys are still in place, then closes the database and clears the keys under
 * unlock_gate. Removing database files has to wait until the database is closed. Failed clean-up
 * steps are logged or ignored so that the rest still runs; account deletion alone returns errors,
 * and only until the service has confirmed it.
 */
#include "venlox/engine/account/sign_out.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/directory_conversations_call.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/keystore.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_entries.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/account/keystore_entries.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/account/leave_notices.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

constexpr std::chrono::seconds kPushReleaseDeadline{5};

std::optional<std::string> revoked_marker_user(core::AppState& state) {
  auto marker = core::revoked_device_marker(state);
  if (!marker) return std::nullopt;
  return std::move(marker->first);
}

// Takes references across suspension points, so the caller must await it while both arguments are
// alive. Results of single removals are not looked at, and the loop goes through the whole list.
asio::awaitable<void> remove_user_secrets(core::AppState& state, const std::string& user_id) {
  for (std::string_view name : kPerUserKeystoreEntries) {
    auto remove_call = state.keystore().remove_for_user(std::string(name), user_id);
    co_await std::move(remove_call);
  }
}

// Closes the account database and drops the keys in memory, under the account lock.
asio::awaitable<void> put_account_away(std::shared_ptr<core::AppState> state, bool forget_unlock_time) {
  // Held until the function ends, so an unlock that takes the same gate cannot slip in between
  // closing the database and dropping the keys.
  auto gate = co_await state->account().unlock_gate.lock();
  auto close_call = close_local_database(state);
  co_await std::move(close_call);
  co_await state->unlocked_keys().set(std::nullopt);
  co_await state->ds().signed_in_user.set(std::nullopt);
  if (forget_unlock_time) co_await state->account().last_unlock.set(std::nullopt);
}

asio::awaitable<CoreResult<void>> post_device_logout(std::shared_ptr<core::AppState> state, std::string device_id,
                                                     std::string user_id) {
  auto post_call = core::ds_post_only(state, std::string(kDeviceLogoutPath), core::RequestClass::Write,
                                      core::to_json(core::RevokeDeviceRequest{.device_id = std::move(device_id),
                                                                              .user_id = std::move(user_id)}));
  co_return co_await std::move(post_call);
}

}  // namespace

// Gives the push token back to the service, waiting at most five seconds so that sign-out cannot
// hang on a slow connection. A device without a kept token has nothing to release and returns
// early.
asio::awaitable<void> release_push_token(std::shared_ptr<core::AppState> state, std::string user_id) {
  using namespace asio::experimental::awaitable_operators;
  auto load_call = state->keystore().load_for_user("push_token", user_id);
  auto stored = co_await std::move(load_call);
  // An unreadable entry is left in the keystore, because the function returns before the removal
  // at its end.
  if (!stored) {
    core::diag_logf("[push] sign-out: kept push token unreadable, not released: {}", stored.error().display());
    co_return;
  }
  if (!*stored) co_return;
  // Only a view into the stored bytes, so `stored` must outlive it; the request body takes its own
  // copy.
  const std::string_view token(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  if (!text::is_valid_utf8(token)) co_return;

  api::ordered_json body = api::to_wire_json(core::PushTokenRelease{.token = std::string(token), .user_id = user_id});
  asio::steady_timer timer(co_await asio::this_coro::executor, kPushReleaseDeadline);
  auto post = core::ds_post_only(state, std::string(kPushTokenReleasePath), core::RequestClass::Write, std::move(body));
  auto expire = timer.async_wait(asio::use_awaitable);
  // The first to finish cancels the other. Index 0 is the post and index 1 the timer, in the order
  // written here. A post that returns an error value has finished too, so it does not wait for the
  // timer.
  auto race = std::move(post) || std::move(expire);
  auto race_joined = core::await_join(std::move(race));
  auto raced = co_await std::move(race_joined);
  if (raced.index() == 1) {
    core::diag_log("[push] sign-out: push token release timed out; the next account to register it here takes it over");
  } else if (const auto& released = std::get<0>(raced); released) {
    core::diag_log("[push] sign-out: push token released");
  } else {
    core::diag_logf("[push] sign-out: push token not released ({}); the next account to register it here takes it over",
                    released.error().display());
  }
  // Reached after success, failure and timeout alike, so the local entry goes even when the
  // service could not be told.
  auto remove_call = state->keystore().remove_for_user("push_token", user_id);
  co_await std::move(remove_call);
}

// Signs out the last active user. A plain sign-out keeps the database and the per-user secrets for
// the next sign-in, while a wipe removes them along with the entry in the index. No error is
// returned: failures are logged or ignored and the clean-up continues.
asio::awaitable<void> logout(std::shared_ptr<core::AppState> state, bool delete_data) {
  auto index = core::load_accounts_index(state->paths());
  const std::optional<std::string> user = index ? index->last_active_user : std::nullopt;
  // A user whose device was revoked is wiped even if delete_data is false. The test for `user`
  // matters, since two empty optionals compare equal and would turn a sign-out with no known user
  // into a wipe.
  const bool wipe = delete_data || (user && revoked_marker_user(*state) == user);
  // Read now because the copy in memory is cleared below, and both service calls depend on it.
  const std::optional<std::string> device_id = co_await state->ds().device_id.get();
  // Before anything that waits on the service: the page shows nothing more from here on.
  auto media_call = core::end_media_access(*state);
  co_await std::move(media_call);

  // Has to come before put_account_away, which drops the keys and the signed-in user.
  if (user && device_id) {
    auto release_call = release_push_token(state, *user);
    co_await std::move(release_call);
  }
  // Only a wipe removes the device at the service; after a plain sign-out it stays registered, in
  // line with the local data that is kept.
  if (wipe && user && device_id) {
    auto logout_call = post_device_logout(state, *device_id, *user);
    if (auto removed = co_await std::move(logout_call); !removed) {
      core::diag_logf("[auth] logout device removal via DS failed (non-fatal): {}", removed.error().display());
    }
  }
  co_await state->ds().device_id.set(std::nullopt);
  auto away_call = put_account_away(state, true);
  co_await std::move(away_call);
  if (user) {
    core::KeystoreUserEntries entries(state->keystore());
    auto escrow_call = delete_notification_key(entries, *user);
    // A failure is logged and does not stop the sign-out.
    if (auto deleted = co_await std::move(escrow_call); !deleted) {
      core::diag_logf("[auth] logout: notification key escrow not deleted: {}", deleted.error().display());
    }
  }
  // Done before the sign-out reports its end: nothing of the account's media stays behind.
  auto clear_call = core::clear_media_cache_on_pool(state->runtime().blocking_pool(), state->process().startup(), user);
  co_await std::move(clear_call);
  core::clear_staged_attachments(state->process().staged());

  // Three outcomes are possible. A wipe with a known user removes that user's secrets, database
  // files and index entry; a sign-out without a wipe only clears the last active user; a wipe with
  // no known user touches neither.
  if (wipe && user) {
    auto secrets_call = remove_user_secrets(*state, *user);
    co_await std::move(secrets_call);
    core::db::remove_local_database_files(state->paths().server_data_dir(), *user);
    (void)forget_account(*state, *user);
  } else if (!wipe) {
    (void)clear_last_active_user(*state);
  }
  // Runs whether or not data was wiped, so that an old marker does not turn a later plain sign-out
  // into a wipe.
  core::clear_revoked_device_marker(*state);
}

// Clears this device for all accounts in the index, not just the active one, and does not remove
// the device or any account at the service.
asio::awaitable<void> wipe_local_data(std::shared_ptr<core::AppState> state) {
  if (co_await state->ds().device_id.get()) {
    // Only the last active user's push token is released, and only while a device id is in memory.
    auto index = core::load_accounts_index(state->paths());
    if (index && index->last_active_user) {
      auto release_call = release_push_token(state, *index->last_active_user);
      co_await std::move(release_call);
    }
  }
  {
    // The gate covers closing and clearing, so no unlock that takes it can reopen the database
    // halfway through.
    auto gate = co_await state->account().unlock_gate.lock();
    auto media_call = core::end_media_access(*state);
    co_await std::move(media_call);
    auto close_call = close_local_database(state);
    co_await std::move(close_call);
    co_await state->ds().device_id.set(std::nullopt);
    co_await state->unlocked_keys().set(std::nullopt);
    co_await state->ds().signed_in_user.set(std::nullopt);
  }
  // Has to be read before the folder is removed: the list of accounts is what tells which users'
  // keystore entries to delete.
  auto index = core::load_accounts_index(state->paths());
  const std::size_t accounts = index ? index->accounts.size() : 0;
  if (index) {
    for (const core::AccountInfo& account : index->accounts) {
      auto secrets_call = remove_user_secrets(*state, account.user_id);
      co_await std::move(secrets_call);
    }
  }
  std::error_code ignored;
  const std::filesystem::path folder = state->paths().server_data_dir();
  // The overloads with an error_code do not throw on file system errors, so a file that cannot be
  // deleted does not stop the clean-up after it.
  if (std::filesystem::exists(folder, ignored)) std::filesystem::remove_all(folder, ignored);
  auto clear_call =
      core::clear_media_cache_on_pool(state->runtime().blocking_pool(), state->process().startup(), std::nullopt);
  co_await std::move(clear_call);
  core::clear_staged_attachments(state->process().staged());
  // The count is also 0 when the index could not be read.
  core::diag_logf("[wipe] local data wiped for {} account(s)", accounts);
}

// Deletes the account at the service first and on this device second. Every error return comes
// before the local clean-up, so a refused or failed deletion leaves the database, the secrets and
// the index entry in place.
asio::awaitable<CoreResult<void>> delete_account(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto list_call = core::ds_directory_conversations(
      state, core::DirectoryConversationsRequest{.user_id = user_id, .dm_with_user_id = std::nullopt});
  auto listed = co_await std::move(list_call);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (const std::string& group_id : listed->group_ids) {
    // Started before the deletion is requested and not awaited, so a notice that fails to arrive
    // does not hold up or stop the deletion.
    realtime::spawn_send_data_task(state, group_id, leave_notice_for_group(group_id));
  }
  for (const std::string& conversation_id : listed->dm_ids) {
    realtime::spawn_send_data_task(state, conversation_id, leave_notice_for_conversation(conversation_id));
  }

  std::vector<WithdrawalEntry> withdraw;
  std::optional<crypto::SecretBytes> seed;
  {
    auto guard = co_await state->unlocked_keys().mutex.lock();
    // The seed is cloned so that the key lock can be released before the database lock is taken;
    // the two are not held together here.
    if (state->unlocked_keys().value) seed = state->unlocked_keys().value->account_seed.clone();
  }
  // Locked keys do not block the deletion. Without a seed no delete tokens can be made, and the
  // request goes out with an empty list of withdrawals.
  if (!seed) {
    core::diag_log("[account] no account key; sent envelopes are not withdrawn");
  } else {
    std::vector<std::string> ids;
    {
      auto& slot = *state->db();
      auto guard = co_await slot.mutex.lock();
      // With the database closed, the ids stay empty and nothing is withdrawn, just as when the
      // listing fails.
      if (slot.connection) {
        auto listed_ids = list_own_envelope_ids(*slot.connection, user_id);
        if (listed_ids) {
          ids = std::move(*listed_ids);
        } else {
          core::diag_logf("[account] could not list sent envelopes (non-fatal): {}", listed_ids.error().text());
        }
      }
    }
    withdraw = pair_delete_tokens(ids, seed->view());
  }

  std::string body;
  write_withdraw_body(user_id, withdraw, body);
  const std::string path(kAccountDeletePath);
  auto post_call = core::ds_post(crypto::Bytes(body.begin(), body.end()), state, path, core::RequestClass::Write);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // An answer that arrived can still carry a failure status, so this second check is needed before
  // anything local is removed.
  auto check_call = core::ds_response_check_status(std::move(*response), path, "ds_post");
  auto checked = co_await std::move(check_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // The service has deleted the account: from here on nothing stops the clean-up.
  {
    // Unlike in logout, the gate is also held while files and secrets are removed, so an unlock
    // that takes it cannot open a database that is being deleted.
    auto gate = co_await state->account().unlock_gate.lock();
    auto media_call = core::end_media_access(*state);
    co_await std::move(media_call);
    auto close_call = close_local_database(state);
    co_await std::move(close_call);
    // Comes after the close above, so the files are not removed from under an open connection.
    core::db::remove_local_database_files(state->paths().server_data_dir(), user_id);
    auto secrets_call = remove_user_secrets(*state, user_id);
    co_await std::move(secrets_call);
    co_await state->ds().device_id.set(std::nullopt);
    co_await state->unlocked_keys().set(std::nullopt);
    co_await state->ds().signed_in_user.set(std::nullopt);
  }
  auto clear_call = core::clear_media_cache_on_pool(state->runtime().blocking_pool(), state->process().startup(), user_id);
  co_await std::move(clear_call);
  core::clear_staged_attachments(state->process().staged());
  (void)forget_account(*state, user_id);
  core::diag_logf("[account] deleted account for user {}", user_id);
  co_return CoreResult<void>{};
}

}  // namespace venlox::engine
