#pragma once
// The first device of an account that has no identity yet creates it: the ML-DSA-44
// identity key and a Secret Key, the seed sealed under it, the identity established with
// the delivery service, the device registered. The Secret Key is handed back once, for the
// interface to show; nothing stores it.
#include <memory>
#include <string>

#include "venlox/core/secret_text.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// A new account identity: the ML-DSA-44 public key, the seed sealed under a new Secret
// Key (salt, nonce, wrapped key) and what this device keeps of it (the Secret Key to show
// once and the seed, both wiped when dropped).
struct IdentityMaterial {
  crypto::Bytes public_key;
  crypto::Bytes salt;
  crypto::Bytes nonce;
  crypto::Bytes wrapped_key;
  core::SecretText secret_key;
  crypto::SecretBytes seed;
};
core::CoreResult<IdentityMaterial> make_identity_material();

// Under the session token of the code check. The seed and Secret Key stay in the state's
// pending-bootstrap slot until the device is registered (see resume_first_device_bootstrap).
boost::asio::awaitable<core::CoreResult<core::SecretText>> first_device_bootstrap(std::shared_ptr<core::AppState> state,
                                                                                 std::string user_id,
                                                                                 std::string device_id,
                                                                                 core::SecretText session_token);

// A bootstrap that failed after the service took the identity: when the state still holds
// the seed of `user_id` and the published key (standard base64) is that seed's, registers
// the device it stored and answers the same Secret Key; none when there is nothing to
// resume. Registration errors are returned and keep the pending identity.
boost::asio::awaitable<core::CoreResult<std::optional<core::SecretText>>> resume_first_device_bootstrap(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::string> published_key,
    core::SecretText session_token);

}  // namespace venlox::engine
