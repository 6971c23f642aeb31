/*
 * Reads user profiles from the directory and sends profile changes to it, carrying each result
 * into the local copies that show names: the user cache table, the live participant names and the
 * accounts index. Reads by id go through get_user_profiles, which hands the server's rows to
 * apply_fetched_profiles before returning them. An update goes to the server first and touches the
 * local copies only once it was accepted. The database mutex is held for short blocks only, and
 * cache work is skipped when no connection is open. A failure to update the accounts index is
 * logged and does not fail the call.
 */
#include "venlox/engine/profiles/user_profiles.hpp"

#include <algorithm>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/accounts_rename.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/engine/reading/user_cache.hpp"
#include "venlox/engine/realtime/participant_names.hpp"

namespace venlox::engine::profiles {

namespace asio = boost::asio;

namespace {

// Only rows the cache already holds change; a handle change renews the row, a display name
// change does not.
void apply_profile_update_to_cache(core::db::Connection& db, const core::ProfileUpdateRequest& change) {
  if (change.username) {
    (void)db.execute("UPDATE user_cache SET username = ?2, updated_at = datetime('now') WHERE id = ?1",
                     {std::string_view(change.user_id), std::string_view(*change.username)});
  }
  // When shown_preferred_name yields nothing to show, the column is set to SQL NULL, so the cached
  // row then carries no display name.
  if (change.preferred_name) {
    const auto shown = reading::shown_preferred_name(change.preferred_name);
    (void)db.execute("UPDATE user_cache SET preferred_name = ?2 WHERE id = ?1",
                     {std::string_view(change.user_id),
                      shown ? core::db::SqlValue(std::string_view(*shown)) : core::db::SqlValue(nullptr)});
  }
}

core::CoreResult<void> rename_in_accounts_index(core::AppState& state, std::string_view user_id,
                                                std::string_view username) {
  return core::rename_account_in(state.paths().server_data_dir(), state.process().accounts_index_lock(), user_id,
                                 username);
}

}  // namespace

// `users` is a reference held across several suspension points, so the caller must keep the vector
// alive until this finishes; get_user_profiles does so by awaiting it on its own local.
asio::awaitable<void> apply_fetched_profiles(std::shared_ptr<core::AppState> state,
                                             const std::vector<core::UserWire>& users) {
  if (users.empty()) co_return;
  std::vector<reading::CachedUser> rows;
  for (const auto& user : users) rows.push_back(reading::CachedUser{user.id, reading::user_display_names(user)});
  auto self_call = core::active_user_for_signing(state);
  const auto self = co_await std::move(self_call);
  // With nobody signed in the predicate is false for each row, so `mine` is the end iterator and
  // the index step is skipped.
  const auto mine =
      std::find_if(users.begin(), users.end(), [&](const core::UserWire& u) { return self && u.id == *self; });
  // The accounts index is a file shared by every account: it is read only when the
  // signed-in user's handle differs from the one cached before this read.
  bool handle_changed = mine != users.end();
  {
    auto turn = co_await state->db()->mutex.lock();
    if (state->db()->connection) {
      if (handle_changed) {
        // The cached handle has to be read before store_cached_users runs, or the comparison would
        // see the handle just written and find no change. A user without a cached row counts as
        // changed. With no open connection handle_changed keeps its first value, so the index is
        // still updated when the signed-in user is among the rows.
        const auto before = reading::read_user_profiles(*state->db()->connection, {mine->id});
        const auto row = before.find(mine->id);
        handle_changed = row == before.end() || row->second.names.username != mine->username;
      }
      reading::store_cached_users(*state->db()->connection, rows);
    }
  }
  for (const auto& user : users) realtime::rename_participant_names(*state, user.id, user.username);
  // Past this point `mine` may be dereferenced: handle_changed can be true only if the signed-in
  // user was found.
  if (!handle_changed) co_return;
  if (auto renamed = rename_in_accounts_index(*state, mine->id, mine->username); !renamed) {
    core::diag_log("[profile] accounts index not updated after a remote rename: " + renamed.error().display());
  }
}

asio::awaitable<core::CoreResult<std::vector<core::UserWire>>> get_user_profiles(std::shared_ptr<core::AppState> state,
                                                                                 std::vector<std::string> user_ids) {
  // std::unique drops only neighbouring duplicates, so the sort must come first: {b, a, b} becomes
  // {a, b, b} and then {a, b}. The order the caller asked in is lost.
  std::sort(user_ids.begin(), user_ids.end());
  user_ids.erase(std::unique(user_ids.begin(), user_ids.end()), user_ids.end());
  auto read_call = core::read_directory_users(state, std::move(user_ids), std::nullopt);
  auto users = co_await std::move(read_call);
  if (!users) co_return std::unexpected(std::move(users.error()));
  auto apply_call = apply_fetched_profiles(state, *users);
  co_await std::move(apply_call);
  co_return std::move(*users);
}

asio::awaitable<core::CoreResult<std::optional<core::UserWire>>> get_user_profile(std::shared_ptr<core::AppState> state,
                                                                                  std::string user_id) {
  auto read_call = get_user_profiles(std::move(state), {std::move(user_id)});
  auto users = co_await std::move(read_call);
  if (!users) co_return std::unexpected(std::move(users.error()));
  // A user the directory does not return is a success without a value, which callers can tell from
  // a failed read.
  if (users->empty()) co_return std::optional<core::UserWire>();
  co_return std::optional<core::UserWire>(std::move(users->front()));
}

asio::awaitable<core::CoreResult<void>> update_user_profile(std::shared_ptr<core::AppState> state,
                                                            core::ProfileUpdateRequest change) {
  auto send_call = core::ds_update_profile(state, change);
  auto sent = co_await std::move(send_call);
  // A failed send leaves the cache, the index and the participant names as they were.
  if (!sent) co_return sent;
  {
    auto turn = co_await state->db()->mutex.lock();
    if (state->db()->connection) apply_profile_update_to_cache(*state->db()->connection, change);
  }
  // Only a new handle goes beyond the cache. The server already holds it by now, so an index that
  // cannot be written is logged and the call still reports success.
  if (change.username) {
    if (auto renamed = rename_in_accounts_index(*state, change.user_id, *change.username); !renamed) {
      core::diag_log("[profile] accounts index not updated after rename: " + renamed.error().display());
    }
    realtime::rename_participant_names(*state, change.user_id, *change.username);
  }
  co_return sent;
}

}  // namespace venlox::engine::profiles
