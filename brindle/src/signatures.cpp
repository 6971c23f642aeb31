/*
 * Builds the exact byte strings that log heads and key-set statements are signed over, and checks
 * ML-DSA-44 signatures against them. Hex text is decoded and measured first, then the signature's
 * structure is tested, and the cryptographic check comes last. A key-set statement has to pass
 * accept_key_set before authorised_log_keys is asked which log keys it grants, because the latter
 * verifies no signature. The byte layouts are part of the signed format, so changing a field's
 * order or width invalidates existing signatures.
 */
#include "brindle/signatures.hpp"

#include <fmt/format.h>

#include "venlox/crypto/hash.hpp"

namespace brindle {
namespace {

namespace api = venlox::api;
namespace mldsa = venlox::crypto::mldsa;

void put_u32(Bytes& out, std::uint32_t value) {
  // Big-endian, so 300 becomes 00 00 01 2C. The shift is a signed int because the loop ends by
  // going below zero.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// The length in front keeps neighbouring texts apart: without it "ab","c" and "a","bc" would be
// signed as the same bytes.
void put_counted_text(Bytes& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_text(out, text);
}

// ML-DSA-44's signature layout: c~ (32 bytes), z (4 x 576 bytes), then omega + k hint bytes.
constexpr std::size_t kHintOffset = 32 + 4 * 576;
constexpr int kOmega = 80;
constexpr int kRows = 4;

std::optional<VerifyingKey> decode_key(std::span<const std::uint8_t> bytes) {
  auto key = mldsa::VerifyingKey::decode(mldsa::ParameterSet::MlDsa44, bytes);
  if (!key) return std::nullopt;
  // The encoded bytes are kept beside the decoded key because key_id_of hashes the encoding.
  return VerifyingKey{Bytes(bytes.begin(), bytes.end()), std::move(*key)};
}

std::expected<Bytes, std::string> decode_signature(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(std::string("signature is not hex"));
  if (bytes->size() != kSignatureBytes) return std::unexpected(std::string("signature is not 2420 bytes"));
  if (!signature_decodes(*bytes)) return std::unexpected(std::string("signature does not decode"));
  return std::move(*bytes);
}

}  // namespace


// The label comes first and without a length, which ties a signature to one kind of tree. The 48
// reserved bytes are two 8-byte numbers and a 32-byte root.
Bytes sth_signed_bytes(std::string_view label, std::uint64_t tree_size, const Hash& root, std::uint64_t timestamp) {
  Bytes out;
  out.reserve(label.size() + 48);
  put_text(out, label);
  put_u64(out, tree_size);
  out.insert(out.end(), root.begin(), root.end());
  put_u64(out, timestamp);
  return out;
}

// Checks the hint part, the last 84 bytes: 80 position slots, then one running total per row.
// Totals 2, 2, 5, 5 give row 0 slots 0-1, row 1 none, row 2 slots 2-4 and row 3 none, leaving
// slots 5-79 to be zero.
bool signature_decodes(std::span<const std::uint8_t> signature) {
  if (signature.size() != kSignatureBytes) return false;
  const std::uint8_t* y = signature.data() + kHintOffset;
  int index = 0;
  for (int i = 0; i < kRows; ++i) {
    const int end = y[kOmega + i];
    // The totals may not fall, and the cap of 80 keeps the inner loop inside the position slots.
    if (end < index || end > kOmega) return false;
    for (int first = index; index < end; ++index) {
      // Positions must rise strictly within a row, so a hint has one accepted order and no
      // repeats. The first slot of a row has nothing to be compared with.
      if (index > first && y[index - 1] >= y[index]) return false;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

bool verify_sth_signature(const Sth& head, const VerifyingKey& key, std::string_view label) {
  // The signature covers the raw root bytes, not their hex text, so a root that does not parse
  // fails here before any message is built.
  const auto root = parse_hash_hex(head.root_hash);
  if (!root) return false;
  auto signature = decode_signature(head.signature);
  if (!signature) return false;
  const Bytes message = sth_signed_bytes(label, head.tree_size, *root, head.timestamp);
  return mldsa::verify(key.key, message, {}, *signature).has_value();
}

std::expected<VerifyingKey, LogError> parse_public_key_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(LogError::invalid_hex(bytes.error()));
  if (bytes->size() != kPublicKeyBytes) return std::unexpected(LogError::malformed_public_key(bytes->size()));
  auto key = decode_key(*bytes);
  if (!key) return std::unexpected(LogError::malformed_public_key(bytes->size()));
  return std::move(*key);
}

std::string key_id_of(const VerifyingKey& key) {
  return encode_hex(venlox::crypto::hash(venlox::crypto::HashAlg::Sha256, key.encoded));
}

std::expected<Bytes, LogError> decode_signer_public_key(std::string_view text) {
  if (text.size() != 2 * kPublicKeyBytes) {
    return std::unexpected(LogError::invalid_key_set(fmt::format("public key must be 2624 hex chars, got {}", text.size())));
  }
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(LogError::invalid_key_set("public key is not lowercase hex"));
  return std::move(*bytes);
}

// After the label come 24 fixed bytes, then the signers in statement order. A signer with key_id
// "ab" and one tree "x" takes 6 + 1312 + 8 + 4 + 5 = 1335 bytes. The public key needs no length
// because decode_signer_public_key admits one size, and an absent expiry is written as zero.
std::expected<Bytes, LogError> key_set_signed_bytes(const KeySetStatement& statement) {
  Bytes out;
  put_text(out, kKeySetLabel);
  put_u32(out, statement.format_version);
  put_u64(out, statement.issued_at_ms);
  put_u64(out, statement.not_after_ms.value_or(0));
  put_u32(out, static_cast<std::uint32_t>(statement.signers.size()));
  for (const auto& signer : statement.signers) {
    put_counted_text(out, signer.key_id);
    auto key = decode_signer_public_key(signer.public_key);
    if (!key) return std::unexpected(std::move(key.error()));
    out.insert(out.end(), key->begin(), key->end());
    put_u64(out, signer.not_after_ms.value_or(0));
    put_u32(out, static_cast<std::uint32_t>(signer.trees.size()));
    for (const auto& tree : signer.trees) put_counted_text(out, tree);
  }
  return out;
}

// Checks run from the root key through version, signer list and signer contents to the signature,
// and the first failure is the one reported. Expiry is not judged here; authorised_log_keys does
// that with the caller's time.
std::expected<void, LogError> accept_key_set(const KeySetStatement& statement, std::string_view root_key_hex) {
  auto root_bytes = decode_signer_public_key(root_key_hex);
  if (!root_bytes) return std::unexpected(std::move(root_bytes.error()));
  auto root = decode_key(*root_bytes);
  if (!root) return std::unexpected(LogError::invalid_key_set("root key does not decode"));
  if (statement.format_version != 1) {
    return std::unexpected(LogError::invalid_key_set(fmt::format(
        "unsupported key-set format version {} (this build understands 1)", statement.format_version)));
  }
  if (statement.signers.empty()) {
    return std::unexpected(
        LogError::invalid_key_set("a key-set statement naming no signers would retire the log; refusing"));
  }
  for (std::size_t i = 1; i < statement.signers.size(); ++i) {
    // std::string compares bytes as unsigned, a shorter prefix first.
    if (!(statement.signers[i - 1].key_id < statement.signers[i].key_id)) {
      return std::unexpected(LogError::invalid_key_set("signers must be sorted by key_id with no duplicates"));
    }
  }
  for (const auto& signer : statement.signers) {
    if (auto key = decode_signer_public_key(signer.public_key); !key) return std::unexpected(std::move(key.error()));
    if (signer.trees.empty()) {
      return std::unexpected(LogError::invalid_key_set(
          fmt::format("signer {} names no trees, so it may sign nothing; omit it instead", signer.key_id)));
    }
  }
  auto message = key_set_signed_bytes(statement);
  if (!message) return std::unexpected(std::move(message.error()));
  auto signature = decode_signature(statement.signature);
  if (!signature) return std::unexpected(LogError::invalid_key_set(signature.error()));
  if (!mldsa::verify(root->key, *message, {}, *signature)) {
    return std::unexpected(LogError::invalid_key_set("key-set signature does not verify"));
  }
  return {};
}

bool signer_covers_tree(const SignerEntry& signer, std::string_view label, std::string_view alternative) {
  for (const auto& tree : signer.trees) {
    if (tree == label || tree == alternative) return true;
  }
  return false;
}

// Returns the keys in signer order. Both expiry times are inclusive: with a limit of 1000 a key
// still counts at 1000 and is gone at 1001. An expired statement yields an empty list, whatever
// its signers say.
std::vector<std::string> authorised_log_keys(const KeySetStatement& statement, std::string_view label,
                                             std::uint64_t now_ms) {
  std::vector<std::string> out;
  if (statement.not_after_ms && now_ms > *statement.not_after_ms) return out;
  // The any-tree label stands in for the commit log alone. For another label the alternative
  // equals the label itself, so it widens nothing.
  const std::string_view alternative = label == kCommitLogLabel ? kAnyTreeLabel : label;
  for (const auto& signer : statement.signers) {
    if (signer.not_after_ms && *signer.not_after_ms < now_ms) continue;
    if (!signer_covers_tree(signer, label, alternative)) continue;
    std::string key = signer.public_key;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace brindle
