#pragma once
// The first device of an account that has no identity yet creates it: the ML-DSA-44
// identity key and a Secret Key, the seed sealed under it, the identity established with
// the delivery service, the device registered. The Secret Key is handed back for the
// interface to show; until the first PIN wraps the new keys, the keystore keeps them and
// the Secret Key in plain entries, so a sign-in interrupted before the PIN resumes.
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

// Under the session token of the code check. The keys and the Secret Key are in the
// keystore before the identity is sent (see resume_first_device_bootstrap).
boost::asio::awaitable<core::CoreResult<core::SecretText>> first_device_bootstrap(std::shared_ptr<core::AppState> state,
                                                                                 std::string user_id,
                                                                                 std::string device_id,
                                                                                 core::SecretText session_token);

// What a resumed bootstrap answers: the Secret Key it made, while the keystore still holds it.
struct ResumedBootstrap {
  std::optional<core::SecretText> secret_key;
};

// A bootstrap stopped after the service took the identity (a failure, a crash, the program
// closed before the PIN): when the keystore holds a plain seed of `user_id` whose key is the
// published one (standard base64), with its database key and device id, registers that
// device again and answers the same Secret Key; none when there is nothing to resume.
// Registration errors are returned and keep what was kept.
boost::asio::awaitable<core::CoreResult<std::optional<ResumedBootstrap>>> resume_first_device_bootstrap(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::string> published_key,
    core::SecretText session_token);

}  // namespace venlox::engine
