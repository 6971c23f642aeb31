#pragma once
// What every sign-in road shares once the delivery service has accepted the user: this
// device's id for the user (kept per user in the keystore, mirrored in the state), binding
// and registering the device, the login address, the accounts index, and the completion
// into the SessionUser the interface receives.
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/account/session_user.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

// Per-user keystore entries of sign-in.
inline constexpr std::string_view kDeviceIdEntry = "device_id";
inline constexpr std::string_view kLoginEmailEntry = "login_email";

// The user's stored device id, or the proposal stored as it when none is; made current in
// the state. A stored id that is not UTF-8: "corrupt device_id in keystore: <error>".
asio::awaitable<core::CoreResult<std::string>> load_or_create_device_id(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id,
                                                                        std::string proposed_device_id);

// The same with a fresh ULID as the proposal; logs the id in force.
asio::awaitable<core::CoreResult<std::string>> register_device_id(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id);

// Binds this device to the user and registers it under the session token when needed: a
// device without the account key adopts the proposed id; one that holds the key keeps its
// own id and sends nothing. A registration fills the verified-email session slot.
asio::awaitable<core::CoreResult<void>> ensure_device_registered(std::shared_ptr<core::AppState> state,
                                                                 std::string user_id, std::string proposed_device_id,
                                                                 core::SecretText session_token);

// The login address as the user entered it, into the keystore; false (and a log line)
// when it could not be stored.
asio::awaitable<bool> persist_login_email(std::shared_ptr<core::AppState> state, std::string user_id,
                                          std::string email);

// The user's login address: none when absent, unreadable or not UTF-8.
asio::awaitable<std::optional<std::string>> read_login_email(std::shared_ptr<core::AppState> state,
                                                             std::string user_id);

// The accounts index of the state's server, with the login addresses older versions kept
// in it moved into the keystore and, once all are stored, erased from the file. The index
// is answered as it was loaded.
asio::awaitable<core::CoreResult<core::AccountsIndex>> load_accounts_index_with_migration(
    std::shared_ptr<core::AppState> state);

// The accounts index changes, on the state's server folder under the process's lock.
core::CoreResult<void> record_signed_in_account(core::AppState& state, std::string_view user_id,
                                                std::string_view username);
core::CoreResult<void> forget_account(core::AppState& state, std::string_view user_id);
core::CoreResult<void> erase_legacy_login_emails(core::AppState& state);
core::CoreResult<void> clear_last_active_user(core::AppState& state);

// The end of a sign-in: whether the device must be enrolled, the account recorded as the
// last active one (its error ends the sign-in), the login address kept.
struct SignInOutcome {
  std::string user_id;
  std::string username;
  std::string email;
  bool has_identity = false;
  std::optional<core::SecretText> new_secret_key;
};
asio::awaitable<core::CoreResult<SessionUser>> complete_sign_in(std::shared_ptr<core::AppState> state,
                                                                SignInOutcome outcome);

}  // namespace venlox::engine
