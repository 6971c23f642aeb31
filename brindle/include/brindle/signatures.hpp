#pragma once
// What the log's keys sign: tree heads under one label per tree (ML-DSA-44, pure, empty
// context), and the root-signed key set naming which log keys may sign which trees until when.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/merkle.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace brindle {

inline constexpr std::string_view kAccountKeysLabel = "venlox-verifiable-log:sth:v2:account-keys";
inline constexpr std::string_view kBinariesLabel = "venlox-verifiable-log:sth:v2:binaries";
inline constexpr std::string_view kCommitLogLabel = "venlox-verifiable-log:sth:v2:commit-log-2";
// Only inside a signer's trees, where it also covers the commit-log tree.
inline constexpr std::string_view kAnyTreeLabel = "venlox-verifiable-log:sth:v2";
inline constexpr std::string_view kKeySetLabel = "venlox-verifiable-log:keyset:v1";

inline constexpr std::size_t kPublicKeyBytes = 1312;
inline constexpr std::size_t kSignatureBytes = 2420;

// A decoded ML-DSA-44 verification key with the bytes it was decoded from (its id is their
// digest).
struct VerifyingKey {
  Bytes encoded;
  venlox::crypto::mldsa::VerifyingKey key;
};

using SignerEntry = venlox::api::KeySetSigner;
using KeySetStatement = venlox::api::KeySetStatement;

Bytes sth_signed_bytes(std::string_view label, std::uint64_t tree_size, const Hash& root, std::uint64_t timestamp);
// True only when the root hash and the signature parse and the signature verifies.
bool verify_sth_signature(const Sth& head, const VerifyingKey& key, std::string_view label);

std::expected<VerifyingKey, LogError> parse_public_key_hex(std::string_view text);
// Lower-case hexadecimal SHA-256 of the encoded key.
std::string key_id_of(const VerifyingKey& key);
std::expected<Bytes, LogError> decode_signer_public_key(std::string_view text);

// Whether a 2,420-byte signature's hint part is well formed (its decoding under FIPS 204).
bool signature_decodes(std::span<const std::uint8_t> signature);

// The signers' keys must decode (accept_key_set checks them first).
std::expected<Bytes, LogError> key_set_signed_bytes(const KeySetStatement& statement);
std::expected<void, LogError> accept_key_set(const KeySetStatement& statement, std::string_view root_key_hex);
bool signer_covers_tree(const SignerEntry& signer, std::string_view label, std::string_view alternative);
// The public keys (lower-cased) of the signers in force for the tree at `now_ms`.
std::vector<std::string> authorised_log_keys(const KeySetStatement& statement, std::string_view label,
                                             std::uint64_t now_ms);

}  // namespace brindle
