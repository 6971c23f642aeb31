#pragma once
// The accounts that have signed in on this device (for a quick switch on the sign-in
// screen) with the last active one, and this device's id for the signed-in account.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

struct KnownAccount {
  std::string user_id;
  std::string username;
  std::optional<std::string> email;  // the keystore's login address, never the index's
  std::optional<std::string> avatar_url;
  std::string last_seen;
};

struct KnownAccounts {
  std::vector<KnownAccount> accounts;
  std::optional<std::string> last_active_user;
};

api::ordered_json known_accounts_json(const KnownAccounts& known);

// Fails only when the accounts index cannot be loaded.
boost::asio::awaitable<core::CoreResult<KnownAccounts>> list_known_accounts(std::shared_ptr<core::AppState> state);

// The current device id of the state, or none.
boost::asio::awaitable<std::optional<std::string>> get_device_id(std::shared_ptr<core::AppState> state);

// Puts the open account database away: the connection closed, the generation counter
// moved on (also when none was open), the media cache no longer scoped to a user.
boost::asio::awaitable<void> close_local_database(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine
