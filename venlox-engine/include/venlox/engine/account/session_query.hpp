#pragma once
// Which account this installation is signed in to, worked out at start from the accounts
// index, the keystore's login address and the delivery service's view of the account; none
// of the service calls is needed for a signed-in answer.
#include <memory>
#include <optional>

#include "venlox/core/state.hpp"
#include "venlox/engine/account/session_user.hpp"

namespace venlox::engine {

// The last active account as a SessionUser, or none when the interface must show the
// sign-in. Moves legacy login addresses into the keystore, forgets an account the service
// no longer knows, and settles this device's id for the account. Fails when the accounts
// index cannot be loaded, and when the keystore cannot be used (the keychain that holds the
// account's keys cannot be reached: keyring_unavailable), before any entry is read.
boost::asio::awaitable<core::CoreResult<std::optional<SessionUser>>> get_session(
    std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine
