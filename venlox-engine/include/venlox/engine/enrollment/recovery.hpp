#pragma once
// The ways back into an account without another device: the Secret Key opens the
// recovery blob the delivery service keeps and restores the identity seed on this device;
// a user who lost the Secret Key confirms the account's address and resets the identity,
// which gives the account a new identity key and Secret Key, resets it on the service
// and deletes its local database. Both send in the automatic request style (device-signed
// while a database is open, else under the sign-in session).
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::enrollment {

namespace asio = boost::asio;

// Restores the seed of `user_id` from the recovery blob into the unlocked keys; nothing is
// stored until the next PIN is set.
asio::awaitable<core::CoreResult<void>> recover_with_secret_key(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, std::string secret_key);

// The new Secret Key (38 characters). When the service took the new identity but the
// account reset failed, the new identity stays in memory (`pending_bootstrap`) and a retry
// resumes at the account reset, answering the same key.
asio::awaitable<core::CoreResult<core::SecretText>> reset_identity_and_recover(std::shared_ptr<core::AppState> state,
                                                                               std::string user_id,
                                                                               std::string confirm_email);

}  // namespace venlox::engine::enrollment
