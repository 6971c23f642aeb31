#pragma once
// Making a seed obtained from outside (the recovery blob, an approved enrollment) this
// device's account identity: refused unless it is the account's published key; then every
// local copy of the previous identity key goes and the seed, with a fresh database key,
// waits in the unlocked keys for the next set_pin to store it under a PIN.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine {

// Crypto errors "refusing to install an account identity for <user id>: this device has no
// record of the account's published identity key to check it against" and "...: the
// unwrapped key is not the account's published identity key"; the keystore's read error.
boost::asio::awaitable<core::CoreResult<void>> install_account_identity(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id, crypto::SecretBytes seed);

}  // namespace venlox::engine
