#pragma once
// The documents the transparency log serves and the account-key leaf it carries: a tree's
// entries, a signed tree head, an inclusion proof, a tree's key document, the root-signed key set. The log
// verifier reads them and the stand-in log writes them through these same records, so both
// sides agree on one declaration of every key, its order and what is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

// One entry of a tree: the sub-log it belongs to and its opaque bytes, served as hexadecimal
// of either letter case (written lower-case). A text that is no hexadecimal is refused with
// the decoder's own words ("Odd number of digits", "Invalid character 'g' at position 3").
struct LogEntry {
  std::string tenant;
  std::vector<std::uint8_t> data;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// A signed tree head as served; hexadecimal texts are kept as served and checked where used.
struct SignedTreeHead {
  std::uint64_t tree_size = 0;
  std::string root_hash;
  std::uint64_t timestamp = 0;
  std::string signature;
  std::optional<std::string> key_id;
  friend bool operator==(const SignedTreeHead&, const SignedTreeHead&) = default;
};

struct InclusionProof {
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  std::vector<std::string> audit_path;  // hexadecimal, leaf level first
  friend bool operator==(const InclusionProof&, const InclusionProof&) = default;
};

// One key a tree's heads may be signed with; none for `not_after`: no end.
struct LogPublicKey {
  std::string key_id;
  std::string algorithm;
  std::string public_key;
  std::optional<std::uint64_t> not_after;
  friend bool operator==(const LogPublicKey&, const LogPublicKey&) = default;
};

// A tree's key document: the primary key and every key in force.
struct LogPublicKeyDoc {
  std::string public_key;
  std::vector<LogPublicKey> keys;
  friend bool operator==(const LogPublicKeyDoc&, const LogPublicKeyDoc&) = default;
};

// One log key of the key set with the trees it signs for.
struct KeySetSigner {
  std::string key_id;
  std::string public_key;
  std::vector<std::string> trees;
  std::optional<std::uint64_t> not_after_ms;
  friend bool operator==(const KeySetSigner&, const KeySetSigner&) = default;
};

// The log's keys as the root key signed them.
struct KeySetStatement {
  std::uint32_t format_version = 0;
  std::uint64_t issued_at_ms = 0;
  std::optional<std::uint64_t> not_after_ms;
  std::vector<KeySetSigner> signers;
  std::string signature;
  std::optional<std::string> root_key_id;
  friend bool operator==(const KeySetStatement&, const KeySetStatement&) = default;
};

// The leaf the log appends for each published account identity key.
struct AccountKeyLeaf {
  std::string user_id;
  std::uint64_t identity_version = 0;
  std::string account_id_pub;  // lower-case hexadecimal
  std::int64_t seq = 0;
  friend bool operator==(const AccountKeyLeaf&, const AccountKeyLeaf&) = default;
};

const WireRecord<LogEntry>& wire_record(std::type_identity<LogEntry>);
const WireRecord<SignedTreeHead>& wire_record(std::type_identity<SignedTreeHead>);
const WireRecord<InclusionProof>& wire_record(std::type_identity<InclusionProof>);
const WireRecord<LogPublicKey>& wire_record(std::type_identity<LogPublicKey>);
const WireRecord<LogPublicKeyDoc>& wire_record(std::type_identity<LogPublicKeyDoc>);
const WireRecord<KeySetSigner>& wire_record(std::type_identity<KeySetSigner>);
const WireRecord<KeySetStatement>& wire_record(std::type_identity<KeySetStatement>);
const WireRecord<AccountKeyLeaf>& wire_record(std::type_identity<AccountKeyLeaf>);

}  // namespace venlox::api
