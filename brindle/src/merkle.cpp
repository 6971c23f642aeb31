/*
 * Hashes log entries into a Merkle tree, checks that an entry belongs under a given root, and
 * keeps an in-memory log whose appends can be refused per tenant. Leaves and inner nodes are
 * hashed with different first bytes, so one can never be passed off as the other. Failures are
 * returned as values, and text() words them.
 */
#include "brindle/merkle.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"

namespace brindle {
namespace {

// Most significant byte first: 258 is written as 00 00 01 02.
void put_u32(venlox::crypto::Hasher& hasher, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  hasher.update(bytes);
}

Hash to_hash(const venlox::crypto::Bytes& digest) {
  Hash out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

LogError LogError::tenant_invariant(std::string tenant, std::string description) {
  return {.kind = Kind::TenantInvariant, .tenant = std::move(tenant), .detail = std::move(description)};
}
LogError LogError::invalid_hex(std::string decoder_text) {
  return {.kind = Kind::InvalidHex, .detail = std::move(decoder_text)};
}
LogError LogError::malformed_hash(std::size_t length) { return {.kind = Kind::MalformedHash, .length = length}; }
LogError LogError::malformed_public_key(std::size_t length) {
  return {.kind = Kind::MalformedPublicKey, .length = length};
}
LogError LogError::invalid_key_set(std::string reason) {
  return {.kind = Kind::InvalidKeySet, .detail = std::move(reason)};
}

std::string LogError::text() const {
  switch (kind) {
    case Kind::TenantInvariant: return fmt::format("tenant `{}` invariant violated: {}", tenant, detail);
    case Kind::InvalidHex: return fmt::format("invalid hex: {}", detail);
    case Kind::MalformedHash: return fmt::format("malformed hash: expected 32 bytes, got {}", length);
    case Kind::MalformedPublicKey: return fmt::format("malformed public key: expected 1312 bytes, got {}", length);
    case Kind::InvalidKeySet: return fmt::format("invalid key-set statement: {}", detail);
  }
  // Reached only if kind holds none of the listed values.
  return detail;
}

std::string VerifierError::text() const {
  return kind == Kind::Http ? fmt::format("http error: {}", message) : fmt::format("malformed bundle: {}", message);
}

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  auto bytes = venlox::api::hex_decode_located(text);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

std::string encode_hex(std::span<const std::uint8_t> bytes) { return venlox::api::hex_encode(bytes); }

// The tenant's length goes in ahead of it, so tenant "ab" with data "c" and tenant "a" with data
// "bc" hash differently. The data comes last and needs no length.
Hash leaf_hash(const Entry& entry) {
  venlox::crypto::Hasher hasher(venlox::crypto::HashAlg::Sha256);
  const std::uint8_t prefix = 0x00;
  hasher.update(std::span(&prefix, 1));
  put_u32(hasher, static_cast<std::uint32_t>(entry.tenant.size()));
  hasher.update(venlox::crypto::as_bytes(entry.tenant));
  hasher.update(entry.data);
  return to_hash(hasher.finish());
}

Hash node_hash(const Hash& left, const Hash& right) {
  // One prefix byte and two 32-byte hashes, the left at 1 and the right at 33. Order matters:
  // swapping them gives another hash.
  std::array<std::uint8_t, 65> input{};
  input[0] = 0x01;
  std::copy(left.begin(), left.end(), input.begin() + 1);
  std::copy(right.begin(), right.end(), input.begin() + 33);
  return to_hash(venlox::crypto::hash(venlox::crypto::HashAlg::Sha256, input));
}

std::expected<Hash, LogError> parse_hash_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(LogError::invalid_hex(bytes.error()));
  // Counts decoded bytes: 62 digits are reported as 31 bytes.
  if (bytes->size() != 32) return std::unexpected(LogError::malformed_hash(bytes->size()));
  Hash out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Recomputes the root from the leaf and its siblings. This ties the entry to head.root_hash only;
// the head's signature is a separate check.
bool verify_inclusion(const Entry& entry, const InclusionProof& proof, const Sth& head) {
  if (proof.tree_size != head.tree_size) return false;
  const auto root = parse_hash_hex(head.root_hash);
  if (!root) return false;
  std::vector<Hash> path;
  path.reserve(proof.audit_path.size());
  for (const auto& text : proof.audit_path) {
    auto element = parse_hash_hex(text);
    if (!element) return false;
    path.push_back(*element);
  }
  Hash r = leaf_hash(entry);
  // Also refuses an empty tree, so the subtraction below cannot wrap.
  if (proof.leaf_index >= proof.tree_size) return false;
  std::uint64_t fn = proof.leaf_index;
  std::uint64_t sn = proof.tree_size - 1;
  for (const Hash& p : path) {
    // The root is already reached, so a further element means the path is too long.
    if (sn == 0) return false;
    // The sibling is on the left for an odd position or the last node of a level. In a tree of 3,
    // leaf 2 starts with fn = sn = 2: its one element goes left, the inner loop skips the level
    // without a sibling, and both end at 0.
    if ((fn & 1) == 1 || fn == sn) {
      r = node_hash(p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A path that is too short leaves sn above 0.
  return sn == 0 && r == *root;
}

void EntryLog::register_validator(std::string tenant, TenantValidator validator) {
  validators_.insert_or_assign(std::move(tenant), std::move(validator));
}

std::expected<void, LogError> EntryLog::append(Entry entry) {
  if (!validators_.empty()) {
    const auto found = validators_.find(entry.tenant);
    if (found != validators_.end()) {
      // These pointers hold only for the validator call, as the push_back below may move the
      // entries.
      std::vector<const Entry*> earlier;
      for (const auto& e : entries_) {
        if (e.tenant == entry.tenant) earlier.push_back(&e);
      }
      if (auto checked = found->second(earlier, entry); !checked) return std::unexpected(std::move(checked.error()));
    }
  }
  // Reached when the validator accepts, or the tenant has none; a refused entry leaves the log
  // unchanged.
  entries_.push_back(std::move(entry));
  return {};
}

}  // namespace brindle
