/*
 * Lists the accounts known on this device and fixes their JSON form, and also returns the current
 * device id and closes the local database. The list joins the accounts index with a login email
 * read separately for each account. The field tables pair members with their JSON names, and the
 * `wire_record` overloads make them available to the generic conversion.
 */
#include "venlox/engine/account/known_accounts.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"

namespace venlox::engine {

namespace {
// The strings are the JSON names, so changing one changes the output, while a member can be
// renamed freely as long as its string stays.
constexpr api::WireField<KnownAccount> kKnownAccountFields[] = {
    api::field<&KnownAccount::user_id>("user_id"), api::field<&KnownAccount::username>("username"),
    api::field<&KnownAccount::email>("email"), api::field<&KnownAccount::avatar_url>("avatar_url"),
    api::field<&KnownAccount::last_seen>("last_seen")};
constexpr api::WireRecord<KnownAccount> kKnownAccount{"struct KnownAccount", kKnownAccountFields};

constexpr api::WireField<KnownAccounts> kKnownAccountsFields[] = {
    api::field<&KnownAccounts::accounts>("accounts"), api::field<&KnownAccounts::last_active_user>("last_active_user")};
constexpr api::WireRecord<KnownAccounts> kKnownAccounts{"struct KnownAccounts", kKnownAccountsFields};
}  // namespace

// The tag type selects the overload. The records have static lifetime, so the returned references
// stay valid.
const api::WireRecord<KnownAccount>& wire_record(std::type_identity<KnownAccount>) { return kKnownAccount; }
const api::WireRecord<KnownAccounts>& wire_record(std::type_identity<KnownAccounts>) { return kKnownAccounts; }

api::ordered_json known_accounts_json(const KnownAccounts& known) { return api::to_wire_json(known); }

boost::asio::awaitable<core::CoreResult<KnownAccounts>> list_known_accounts(std::shared_ptr<core::AppState> state) {
  auto load_call = load_accounts_index_with_migration(state);
  auto index = co_await std::move(load_call);
  // A failed index load is the only error this function returns.
  if (!index) co_return std::unexpected(std::move(index.error()));
  KnownAccounts known;
  known.last_active_user = index->last_active_user;
  for (const auto& account : index->accounts) {
    // Emails are read one at a time in index order, so three accounts mean three awaited reads and
    // the result keeps the order of the index.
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
    // The connection is dropped and the generation raised under one lock, so code holding the
    // mutex does not find the connection gone with the generation unchanged. Going from 4 to 5,
    // for instance, lets a holder of 4 see that its database is no longer current.
    slot.connection.reset();
    state->db_generation().fetch_add(1);
  }
  // Runs after the database lock is released, and leaves the media cache without a user.
  core::set_media_cache_user(state->process().startup(), std::nullopt);
}

}  // namespace venlox::engine
