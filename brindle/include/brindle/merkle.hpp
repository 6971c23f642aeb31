#pragma once
// The hashing core of the log verifier: leaf and node hashes of an append-only Merkle tree
// over SHA-256, 32-byte hashes written as hexadecimal text, the inclusion check of one entry
// against a tree head, and the small in-memory log whose tenants check what is appended.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/api/transparency_log_records.hpp"

namespace brindle {

using Hash = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// One log record: the sub-log it belongs to and its opaque bytes.
using Entry = venlox::api::LogEntry;
using InclusionProof = venlox::api::InclusionProof;
using Sth = venlox::api::SignedTreeHead;

// The log primitives' errors; text() is what callers put into their messages.
struct LogError {
  enum class Kind { TenantInvariant, InvalidHex, MalformedHash, MalformedPublicKey, InvalidKeySet };
  Kind kind = Kind::InvalidHex;
  std::string tenant;       // TenantInvariant
  std::string detail;       // TenantInvariant: description; InvalidHex: decoder text; InvalidKeySet: reason
  std::size_t length = 0;   // MalformedHash, MalformedPublicKey

  static LogError tenant_invariant(std::string tenant, std::string description);
  static LogError invalid_hex(std::string decoder_text);
  static LogError malformed_hash(std::size_t length);
  static LogError malformed_public_key(std::size_t length);
  static LogError invalid_key_set(std::string reason);
  std::string text() const;
  friend bool operator==(const LogError&, const LogError&) = default;
};

// The errors of everything the verifier does over the network.
struct VerifierError {
  enum class Kind { Http, MalformedBundle };
  Kind kind = Kind::Http;
  std::string message;

  static VerifierError http(std::string message) { return {Kind::Http, std::move(message)}; }
  static VerifierError malformed_bundle(std::string message) { return {Kind::MalformedBundle, std::move(message)}; }
  std::string text() const;
  friend bool operator==(const VerifierError&, const VerifierError&) = default;
};

// Hexadecimal of either letter case; the failure is the decoder's own text ("Odd number of
// digits", "Invalid character 'g' at position 3").
std::expected<Bytes, std::string> decode_hex(std::string_view text);
std::string encode_hex(std::span<const std::uint8_t> bytes);

Hash leaf_hash(const Entry& entry);
Hash node_hash(const Hash& left, const Hash& right);
std::expected<Hash, LogError> parse_hash_hex(std::string_view text);

// RFC 9162 section 2.1.3.2. Every problem with the proof or the head is false.
bool verify_inclusion(const Entry& entry, const InclusionProof& proof, const Sth& head);

// Sees the earlier entries of its tenant (in append order) and the entry about to be
// appended; refuses with a LogError.
using TenantValidator = std::function<std::expected<void, LogError>(const std::vector<const Entry*>& earlier,
                                                                     const Entry& candidate)>;

// The log one audit run feeds its entries into.
class EntryLog {
 public:
  EntryLog() = default;
  // Replaces an earlier validator of the same tenant.
  void register_validator(std::string tenant, TenantValidator validator);
  // On a refusal the log is unchanged.
  std::expected<void, LogError> append(Entry entry);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, TenantValidator, std::less<>> validators_;
};

}  // namespace brindle
