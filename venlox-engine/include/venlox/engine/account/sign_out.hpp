#pragma once
// Ending the use of an account on this device: signing out (keeping or deleting its local
// data), wiping every account's local data, and deleting the account at the service and
// then here. None of the local clean-up can fail once it started; deletion touches nothing
// local before the service accepted it.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// Every secret the keystore holds for one user, in the order they are removed.
inline constexpr std::array<std::string_view, 13> kPerUserKeystoreEntries = {
    "device_id",     "db_key",     "db_key_wrapped", "account_id_key",     "account_id_key_wrapped",
    "pin_meta",      "login_email", "notify_db_key", "push_token",         "duk_meta",
    "db_key_duk",    "account_id_key_duk", "pending_secret_key"};

inline constexpr std::string_view kPushTokenReleasePath = core::kPushTokenReleasePath;
inline constexpr std::string_view kDeviceLogoutPath = "/v1/auth/logout";
inline constexpr std::string_view kAccountDeletePath = core::kAccountDeletePath;

// Hands the user's push token back to the service (at most five seconds) and forgets it here.
boost::asio::awaitable<void> release_push_token(std::shared_ptr<core::AppState> state, std::string user_id);

// Signs the last active account out; with `delete_data` (or once the service refused this
// device as revoked) its secrets, database files and index entry go too.
boost::asio::awaitable<void> logout(std::shared_ptr<core::AppState> state, bool delete_data);

// Signs out and removes every known account's secrets and the active server's data folder.
boost::asio::awaitable<void> wipe_local_data(std::shared_ptr<core::AppState> state);

// Deletes the account at the service (its recent messages withdrawn), then everything of
// it here. A refusal leaves this device as it was.
boost::asio::awaitable<core::CoreResult<void>> delete_account(std::shared_ptr<core::AppState> state,
                                                              std::string user_id);

}  // namespace venlox::engine
