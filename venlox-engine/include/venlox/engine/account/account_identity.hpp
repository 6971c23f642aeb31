#pragma once
// Where this device finds the account identity key, and what it concludes from the key the
// delivery service publishes: the unlocked key in the application state first, then the
// keystore (the PIN-wrapped form meaning "locked", then the plain seed).
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

// The user's identity signing key. Crypto errors: "account_id_key locked: enter PIN to
// unlock", "account_id_key not in keystore for user <user>", the seed's length error.
asio::awaitable<core::CoreResult<crypto::mldsa::SigningKey>> load_account_id_key(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The 32-byte seed behind the same key, with the same errors; wiped by its holder.
asio::awaitable<core::CoreResult<crypto::SecretBytes>> load_account_id_seed(std::shared_ptr<core::AppState> state,
                                                                            std::string user_id);

// The 1,312-byte public key of the same key, with the same errors.
asio::awaitable<core::CoreResult<crypto::Bytes>> load_account_id_pub(std::shared_ptr<core::AppState> state,
                                                                     std::string user_id);

// Whether this device holds the user's identity key in any form.
asio::awaitable<core::CoreResult<bool>> has_account_id_key(std::shared_ptr<core::AppState> state,
                                                           std::string user_id);

// Whether this device must be enrolled again before it acts for an account that has a
// published identity: no key here, or a key the server has superseded. Never fails.
asio::awaitable<bool> needs_reenrollment(std::shared_ptr<core::AppState> state, std::string user_id,
                                         bool has_identity);

// After a sign-in: records the published key (standard base64, when given) and marks the
// device superseded when the local key is not it, or clears the mark when it is. The local
// key is never touched; every failure is logged.
asio::awaitable<void> reconcile_published_account_key(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      std::optional<std::string> published_key);

}  // namespace venlox::engine
