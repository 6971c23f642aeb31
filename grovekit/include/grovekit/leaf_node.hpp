#pragma once
// Leaf nodes: a member's public description of itself in the ratchet tree, signed by
// the member, and the checks a leaf passes before it enters a tree.
#include <cstdint>
#include <optional>
#include <vector>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/errors.hpp"
#include "grovekit/extensions.hpp"
#include "grovekit/signature.hpp"

namespace grovekit {

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// One hour back-dated, 84 days ahead of the system clock.
Lifetime default_lifetime();
std::uint64_t unix_now();
// Valid for not_before <= now < not_after.
std::expected<void, LifetimeCheckError> check_lifetime(const Lifetime& lifetime, std::uint64_t now);
std::expected<void, LifetimeCheckError> check_lifetime(const Lifetime& lifetime);

struct LeafNodeSource {
  LeafNodeSourceType type = LeafNodeSourceType::KeyPackage;
  Lifetime lifetime;   // KeyPackage
  Bytes parent_hash;   // Commit
  static LeafNodeSource key_package(Lifetime l) { return {LeafNodeSourceType::KeyPackage, l, {}}; }
  static LeafNodeSource update() { return {LeafNodeSourceType::Update, {}, {}}; }
  static LeafNodeSource commit(Bytes parent_hash) { return {LeafNodeSourceType::Commit, {}, std::move(parent_hash)}; }
  friend bool operator==(const LeafNodeSource&, const LeafNodeSource&) = default;
};

struct LeafNodePayload {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source;
  Extensions extensions;
  friend bool operator==(const LeafNodePayload&, const LeafNodePayload&) = default;
};

struct LeafNode {
  LeafNodePayload payload;
  Bytes signature;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

void write_leaf_node_payload(Writer& w, const LeafNodePayload& p);
void write_leaf_node(Writer& w, const LeafNode& leaf);
CodecResult<LeafNode> read_leaf_node(Reader& r);

// The tree position that Update and Commit leaves sign over.
struct TreePosition {
  Bytes group_id;
  LeafNodeIndex leaf_index;
};

CodecResult<Bytes> encode_leaf_node_tbs(const LeafNodePayload& payload, const std::optional<TreePosition>& position);

std::expected<LeafNode, SignatureError> sign_leaf_node(LeafNodePayload payload,
                                                       const std::optional<TreePosition>& position,
                                                       const Signer& signer);
// One failure without detail: encoding, signature, or a missing position for Update/Commit.
std::expected<void, SignatureError> verify_leaf_node(const LeafNode& leaf, const std::optional<TreePosition>& position,
                                                     SignatureScheme scheme);

struct EncryptionKeyPair {
  Bytes public_key;
  Secret private_key;
};

struct NewLeafNode {
  LeafNode leaf_node;
  EncryptionKeyPair encryption_key_pair;
};
// A fresh HPKE key pair, derived from Nh random bytes, and the signed leaf.
std::expected<NewLeafNode, InternalLibraryError> new_leaf_node(Ciphersuite suite, const Signer& signer,
                                                               const CredentialWithKey& credential,
                                                               Capabilities capabilities, LeafNodeSource source,
                                                               Extensions extensions,
                                                               const std::optional<TreePosition>& position = {});

// An HPKE key pair of the suite's KEM, derived from Nh fresh random bytes (wiped afterwards).
CryptoResult<EncryptionKeyPair> fresh_hpke_key_pair(Ciphersuite suite);

std::expected<void, LeafNodeCheckError> check_leaf_node_local(const LeafNode& leaf);
std::expected<void, LeafNodeCheckError> check_required_capabilities(const Capabilities& caps,
                                                                   const RequiredCapabilitiesExtension& required);

// What a group offers the leaf checks: its suite, version, context extensions and current leaves.
struct GroupView {
  Ciphersuite ciphersuite;
  ProtocolVersion version;
  const Extensions* context_extensions;
  std::vector<const LeafNode*> members;  // non-blank leaves in leaf order
};
std::expected<void, LeafNodeCheckError> check_leaf_node_for_group(const GroupView& group, const LeafNode& leaf);
std::expected<void, LeafNodeCheckError> check_new_leaf_node(const GroupView& group, const LeafNode& leaf,
                                                            std::uint64_t now);

}  // namespace grovekit
