/*
 * Derives repeatable signing fixtures: a fill byte becomes a 32-byte seed, the seed a key pair,
 * and the pair gives hex, a key id or signatures. signed_head joins these by signing a label,
 * size, root and timestamp into a tree head that can be checked against the same key's hex.
 */
#pragma once
// ML-DSA-44 keys made from fixed seeds for the verifier's tests, and what they sign.
#include <cctype>
#include <string>
#include <vector>

#include "brindle/merkle.hpp"
#include "brindle/signatures.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace brindle_test {

namespace mldsa = venlox::crypto::mldsa;

struct TestKey {
  mldsa::KeyPair pair;
  explicit TestKey(std::uint8_t fill) {
    const std::vector<std::uint8_t> seed(32, fill);
    pair = *mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed);
  }
  std::string hex() const { return brindle::encode_hex(pair.public_key); }
  std::string id() const { return brindle::key_id_of(verifying()); }
  std::string sign_hex(std::span<const std::uint8_t> message) const {
    // The signing key is rebuilt from the pair's kept seed on each call.
    auto key = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, pair.seed.view());
    return brindle::encode_hex(venlox::crypto::mldsa_sign(*key, message));
  }
  brindle::VerifyingKey verifying() const { return *brindle::parse_public_key_hex(hex()); }
};

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A head over `root_hex` signed by `key` under `label`.
inline brindle::Sth signed_head(const TestKey& key, std::string_view label, std::uint64_t size,
                                std::string root_hex = std::string(64, 'c'), std::uint64_t timestamp = 1700) {
  brindle::Sth head{.tree_size = size, .root_hash = std::move(root_hex), .timestamp = timestamp, .signature = "",
                    .key_id = {}};
  // The signature covers the parsed root, not its hex text, so root_hex must parse as a hash; the
  // default is 64 hex digits, or 32 bytes of 0xcc.
  const auto root = *brindle::parse_hash_hex(head.root_hash);
  head.signature = key.sign_hex(brindle::sth_signed_bytes(label, size, root, head.timestamp));
  return head;
}

}  // namespace brindle_test
