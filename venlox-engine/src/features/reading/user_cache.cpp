/*
 * Resolves user ids to names from a local table, and asks the directory for those that are missing
 * or too old. The database lock is held for the cache read and again for the write, but not during
 * the directory request between them, so a slow directory doesn't block other database work.
 * Failures are not reported to the caller: an old cached name is still returned, and an id with no
 * name from either source is left out of the result.
 */
#include "venlox/engine/reading/user_cache.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

void read_profile_batch(core::db::Connection& db, std::span<const std::string> ids,
                        std::map<std::string, CachedProfile>& out) {
  std::string placeholders;
  // Numbers the parameters from 1, so three ids give ?1,?2,?3, matching the order of `params`.
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += fmt::format("{}?{}", i ? "," : "", i + 1);
  const std::string sql = fmt::format(
      "SELECT id, username, preferred_name, updated_at > datetime('now', '-{} seconds') FROM user_cache WHERE id IN ({})",
      kUserCacheFreshSeconds, placeholders);
  std::vector<core::db::SqlValue> params(ids.begin(), ids.end());
  auto stmt = db.prepare(sql, params);
  // A failed prepare or step ends the batch quietly. Its unread ids then look uncached to
  // resolve_sender_names, which asks the directory for them.
  if (!stmt) return;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return;
    auto id = stmt->text(0);
    auto username = stmt->text(1);
    auto preferred = stmt->optional_text(2);
    auto fresh = stmt->optional_integer(3);
    if (!id || !username || !preferred || !fresh) continue;
    // A null updated_at makes the SQL comparison null, which counts as not fresh.
    out[std::move(*id)] = CachedProfile{UserNames{std::move(*username), shown_preferred_name(std::move(*preferred))},
                                        fresh->value_or(0) != 0};
  }
}

// The directory's answer, or none when it failed or took longer than `limit`.
asio::awaitable<std::optional<std::vector<core::UserWire>>> bounded_directory_read(
    std::shared_ptr<core::AppState> state, std::vector<std::string> ids, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto read = core::read_directory_users(state, std::move(ids), std::nullopt);
  auto expire = timer.async_wait(asio::use_awaitable);
  // The first operation to succeed wins and the other is cancelled. Index 0 is the directory read,
  // which can itself carry an error, so both the index and the answer are checked below.
  auto race = std::move(read) || std::move(expire);
  auto race_joined = core::await_join(std::move(race));
  auto raced = co_await std::move(race_joined);
  if (raced.index() != 0) {
    core::diag_logf("[user_cache] refresh failed (non-fatal): the directory did not answer within {} ms",
                    limit.count());
    co_return std::nullopt;
  }
  auto& answer = std::get<0>(raced);
  if (!answer) {
    core::diag_log("[user_cache] refresh failed (non-fatal): " + answer.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

}  // namespace

std::optional<std::string> shown_preferred_name(std::optional<std::string> name) {
  // A name made only of white space is treated as absent. Other names are returned untrimmed.
  if (!name || text::trim_unicode_white_space(*name).empty()) return std::nullopt;
  return name;
}

std::map<std::string, CachedProfile> read_user_profiles(core::db::Connection& db, const std::vector<std::string>& ids) {
  std::map<std::string, CachedProfile> out;
  // Splits the ids so that one statement never binds more than kProfileIdsPerRead of them. With a
  // limit of 100, 250 ids would be read as 100, 100 and 50.
  for (std::size_t start = 0; start < ids.size(); start += kProfileIdsPerRead) {
    const std::size_t n = std::min(kProfileIdsPerRead, ids.size() - start);
    read_profile_batch(db, std::span<const std::string>(ids).subspan(start, n), out);
  }
  return out;
}

void store_cached_users(core::db::Connection& db, const std::vector<CachedUser>& users) {
  for (const auto& user : users) {
    // An absent preferred name is bound as SQL NULL, so the upsert also clears one stored earlier.
    const core::db::SqlValue preferred = user.names.preferred_name
                                             ? core::db::SqlValue(std::string_view(*user.names.preferred_name))
                                             : core::db::SqlValue(nullptr);
    auto stored = db.execute(
        "INSERT INTO user_cache (id, username, preferred_name, updated_at) VALUES (?1, ?2, ?3, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET username = ?2, preferred_name = ?3, updated_at = datetime('now')",
        {std::string_view(user.id), std::string_view(user.names.username), preferred});
    // The loop goes on after a failed row, so one failure doesn't keep the other users from being
    // cached.
    if (!stored) core::diag_log("[user_cache] store failed (non-fatal): " + stored.error().display());
  }
}

UserNames user_display_names(const core::UserWire& user) {
  return UserNames{user.username, shown_preferred_name(user.preferred_name)};
}

asio::awaitable<std::map<std::string, UserNames>> resolve_sender_names(std::shared_ptr<core::AppState> state,
                                                                      std::vector<std::string> user_ids,
                                                                      std::chrono::milliseconds limit) {
  std::sort(user_ids.begin(), user_ids.end());
  // std::unique removes only adjacent duplicates, hence the sort before it.
  user_ids.erase(std::unique(user_ids.begin(), user_ids.end()), user_ids.end());
  std::map<std::string, CachedProfile> cached;
  {
    auto turn = co_await state->db()->mutex.lock();
    // Without a connection `cached` stays empty, so all ids go to the directory.
    if (state->db()->connection) cached = read_user_profiles(*state->db()->connection, user_ids);
  }
  std::vector<std::string> stale;
  std::map<std::string, UserNames> names;
  for (const auto& id : user_ids) {
    auto found = cached.find(id);
    // An id that is cached but old is handled by both conditions: it is queued for a refresh, and
    // its old name is kept in case the refresh fails or omits it.
    if (found == cached.end() || !found->second.fresh) stale.push_back(id);
    if (found != cached.end()) names[id] = found->second.names;
  }
  if (stale.empty()) co_return names;
  auto read_call = bounded_directory_read(state, std::move(stale), limit);
  auto fetched = co_await std::move(read_call);
  if (!fetched || fetched->empty()) co_return names;
  std::vector<CachedUser> users;
  for (const auto& wire : *fetched) users.push_back(CachedUser{wire.id, user_display_names(wire)});
  {
    auto turn = co_await state->db()->mutex.lock();
    // The connection is checked again because it may have gone while the lock was free. The
    // fetched names are returned either way.
    if (state->db()->connection) store_cached_users(*state->db()->connection, users);
  }
  // Has to follow the store, since it moves the names out of `users`. Fetched names replace old
  // cached ones.
  for (auto& user : users) names[user.id] = std::move(user.names);
  co_return names;
}

}  // namespace venlox::engine::reading
