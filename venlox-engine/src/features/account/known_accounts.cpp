#include "venlox/engine/account/known_accounts.hpp"

#include "venlox/core/media_cache.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"

namespace venlox::engine {

api::ordered_json known_accounts_json(const KnownAccounts& known) {
  api::ordered_json accounts = api::ordered_json::array();
  for (const auto& a : known.accounts) {
    api::ordered_json o;
    o["user_id"] = a.user_id;
    o["username"] = a.username;
    o["email"] = api::text_or_null(a.email);
    o["avatar_url"] = api::text_or_null(a.avatar_url);
    o["last_seen"] = a.last_seen;
    accounts.push_back(std::move(o));
  }
  api::ordered_json out;
  out["accounts"] = std::move(accounts);
  out["last_active_user"] = api::text_or_null(known.last_active_user);
  return out;
}

boost::asio::awaitable<core::CoreResult<KnownAccounts>> list_known_accounts(std::shared_ptr<core::AppState> state) {
  auto load_call = load_accounts_index_with_migration(state);
  auto index = co_await std::move(load_call);
  if (!index) co_return std::unexpected(std::move(index.error()));
  KnownAccounts known;
  known.last_active_user = index->last_active_user;
  for (const auto& account : index->accounts) {
    auto read_call = read_login_email(state, account.user_id);
    auto email = co_await std::move(read_call);
    known.accounts.push_back(KnownAccount{.user_id = account.user_id,
                                          .username = account.username,
                                          .email = std::move(email),
                                          .avatar_url = account.avatar_url,
                                          .last_seen = account.last_seen});
  }
  co_return known;
}

boost::asio::awaitable<std::optional<std::string>> get_device_id(std::shared_ptr<core::AppState> state) {
  co_return co_await state->ds().device_id.get();
}

boost::asio::awaitable<void> close_local_database(std::shared_ptr<core::AppState> state) {
  {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    slot.connection.reset();
    state->db_generation().fetch_add(1);
  }
  core::set_media_cache_user(state->process().startup(), std::nullopt);
}

}  // namespace venlox::engine
