#pragma once
// The delete capability of an envelope this account posted. The delivery service stores
// envelopes without knowing their author; each one carries the hash of a token that only
// the account's devices can compute from the identity seed and the envelope id, and a later
// edit or delete of that envelope proves authorship by presenting the token itself.
//
// token = base64(HMAC-SHA256(HKDF-SHA256(salt none, ikm seed, info "venlox/envelope-delete/v1",
//         32 bytes), envelope id)); hash = base64(SHA-256(the 44 token characters)).
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::messages {

inline constexpr std::string_view kEnvelopeDeleteInfo = "venlox/envelope-delete/v1";

// A copy of the unlocked account's identity seed, or none while the account is locked or
// nobody is signed in. The slot is held only for the copy.
core::asio::awaitable<std::optional<crypto::SecretBytes>> account_key_seed(core::AppState& state);

// The 44-character token of an envelope id under a seed.
std::string envelope_delete_token(crypto::ByteView seed, std::string_view envelope_id);

// The 44-character hash of that token: what a posted envelope carries.
std::string delete_token_digest(crypto::ByteView seed, std::string_view envelope_id);

// The hash for an envelope this device posts, or none while the account is locked (logged;
// the envelope then goes out without one). The seed copy is wiped before returning.
core::asio::awaitable<std::optional<std::string>> envelope_delete_token_hash(core::AppState& state,
                                                                           std::string envelope_id);

// The token itself for an envelope this account posted, presented by a later edit, delete,
// release or registration; none while the account is locked or nobody is signed in.
core::asio::awaitable<std::optional<std::string>> delete_capability_for(core::AppState& state,
                                                                      std::string envelope_id);

}  // namespace venlox::engine::messages
