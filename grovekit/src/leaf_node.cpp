/*
 * Builds, encodes, signs and checks the leaf nodes that stand for members in the ratchet tree.
 * new_leaf_node makes a fresh HPKE key pair, fills a payload and has sign_leaf_node sign the bytes
 * from encode_leaf_node_tbs; verify_leaf_node rebuilds the same bytes to check the signature. The
 * validity checks are layered: check_new_leaf_node calls check_leaf_node_for_group, which starts
 * with check_leaf_node_local. They do not look at the signature, so a received leaf needs
 * verify_leaf_node as well.
 */
#include "grovekit/leaf_node.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "venlox/crypto/random.hpp"

namespace grovekit {

namespace {

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::expected<void, LeafNodeCheckError> fail(std::uint8_t kind) { return std::unexpected(LeafNodeCheckError::of(kind)); }

}  // namespace

// A clock set before 1970 gives 0, since casting the negative count would produce a huge time far
// in the future.
std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Starts one hour in the past so that peers whose clocks run somewhat behind still accept the
// leaf, and ends 84 days ahead (84 * 86400 = 7257600 seconds). The test on `now` keeps the
// subtraction from wrapping below zero.
Lifetime default_lifetime() {
  const std::uint64_t now = unix_now();
  return {now >= 3600 ? now - 3600 : 0, now + 7'257'600};
}

// Valid from not_before inclusive to not_after exclusive: with 100 and 200, times 100 to 199 pass,
// 99 is in the future and 200 is in the past. A range with not_after at or before not_before
// accepts no time at all.
std::expected<void, LifetimeCheckError> check_lifetime(const Lifetime& lifetime, std::uint64_t now) {
  if (now >= lifetime.not_after) return std::unexpected(LifetimeCheckError::in_past(lifetime.not_after, now));
  if (now >= lifetime.not_before) return {};
  return std::unexpected(LifetimeCheckError::in_future(lifetime.not_before, now));
}

// The clock is tested here because unix_now turns a time before the epoch into 0, which would hide
// the bad clock.
std::expected<void, LifetimeCheckError> check_lifetime(const Lifetime& lifetime) {
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0)
    return std::unexpected(LifetimeCheckError::of(LifetimeCheckError::BeforeEpoch));
  return check_lifetime(lifetime, unix_now());
}

// The source type byte tells the reader which fields follow it: two times for KeyPackage, none for
// Update, a parent hash for Commit. read_leaf_node must follow the same order, and the signed
// bytes are built from this encoding too, so a change here also breaks existing signatures.
void write_leaf_node_payload(Writer& w, const LeafNodePayload& p) {
  w.vl_bytes(p.encryption_key);
  w.vl_bytes(p.signature_key);
  write_credential(w, p.credential);
  write_capabilities(w, p.capabilities);
  w.u8(static_cast<std::uint8_t>(p.leaf_node_source.type));
  switch (p.leaf_node_source.type) {
    case LeafNodeSourceType::KeyPackage:
      w.u64(p.leaf_node_source.lifetime.not_before);
      w.u64(p.leaf_node_source.lifetime.not_after);
      break;
    case LeafNodeSourceType::Update:
      break;
    case LeafNodeSourceType::Commit:
      w.vl_bytes(p.leaf_node_source.parent_hash);
      break;
  }
  write_extensions(w, p.extensions);
}

void write_leaf_node(Writer& w, const LeafNode& leaf) {
  write_leaf_node_payload(w, leaf.payload);
  w.vl_bytes(leaf.signature);
}

CodecResult<LeafNode> read_leaf_node(Reader& r) {
  LeafNode leaf;
  auto& p = leaf.payload;
  GK_TRY(enc, r.vl_bytes());
  GK_TRY(sig_key, r.vl_bytes());
  GK_TRY(cred, read_credential(r));
  GK_TRY(caps, read_capabilities(r));
  GK_TRY(source, read_enum(r, LeafNodeSourceType::KeyPackage, LeafNodeSourceType::Commit));
  p.encryption_key = std::move(enc);
  p.signature_key = std::move(sig_key);
  p.credential = std::move(cred);
  p.capabilities = std::move(caps);
  p.leaf_node_source.type = source;
  // An Update source has no fields of its own, so it needs no branch and reading goes straight on
  // to the extensions.
  if (source == LeafNodeSourceType::KeyPackage) {
    GK_TRY(nb, r.u64());
    GK_TRY(na, r.u64());
    p.leaf_node_source.lifetime = {nb, na};
  } else if (source == LeafNodeSourceType::Commit) {
    GK_TRY(ph, r.vl_bytes());
    p.leaf_node_source.parent_hash = std::move(ph);
  }
  GK_TRY(exts, read_extensions(r, ExtensionCarrier::LeafNode));
  p.extensions = std::move(exts);
  GK_TRY(sig, r.vl_bytes());
  leaf.signature = std::move(sig);
  return leaf;
}

// The bytes a leaf signature covers. Update and Commit leaves add the group id and leaf index,
// which ties the signature to one place in one group. A KeyPackage leaf is made before its group
// is known, so a position passed for it is ignored.
CodecResult<Bytes> encode_leaf_node_tbs(const LeafNodePayload& payload, const std::optional<TreePosition>& position) {
  const bool positioned = payload.leaf_node_source.type != LeafNodeSourceType::KeyPackage;
  return encode_with([&](Writer& w) {
    write_leaf_node_payload(w, payload);
    if (positioned && position) {
      w.vl_bytes(position->group_id);
      w.u32(position->leaf_index);
    }
  });
}

std::expected<LeafNode, SignatureError> sign_leaf_node(LeafNodePayload payload,
                                                       const std::optional<TreePosition>& position,
                                                       const Signer& signer) {
  auto tbs = encode_leaf_node_tbs(payload, position);
  if (!tbs) return std::unexpected(SignatureError::of(SignatureError::SigningError));
  GK_TRY(sig, sign_with_label(signer, "LeafNodeTBS", *tbs));
  return LeafNode{std::move(payload), std::move(sig)};
}

std::expected<void, SignatureError> verify_leaf_node(const LeafNode& leaf, const std::optional<TreePosition>& position,
                                                     SignatureScheme scheme) {
  const auto failure = std::unexpected(SignatureError::of(SignatureError::VerificationError));
  // Without a position, an Update or Commit leaf would be checked against bytes that lack the
  // group id and index, so it is refused first.
  if (leaf.payload.leaf_node_source.type != LeafNodeSourceType::KeyPackage && !position) return failure;
  auto tbs = encode_leaf_node_tbs(leaf.payload, position);
  if (!tbs) return failure;
  return verify_with_label(scheme, leaf.payload.signature_key, "LeafNodeTBS", *tbs, leaf.signature);
}

// Draws random input of the suite's hash length and derives the key pair from it, so the private
// key exists only in the returned pair and has to be kept by the caller.
CryptoResult<EncryptionKeyPair> fresh_hpke_key_pair(Ciphersuite suite) {
  auto ikm = venlox::crypto::random_secret(suite_hash_length(suite));
  if (!ikm) return std::unexpected(ikm.error());
  auto kp = derive_hpke_key_pair(suite, *ikm);  // `ikm` wipes itself on every path
  if (!kp) return std::unexpected(kp.error());
  return EncryptionKeyPair{std::move(kp->public_key), std::move(kp->private_key)};
}

// `signer` must hold the private key that belongs to credential.signature_key, because
// verify_leaf_node checks against the key in the payload. Update and Commit sources also need
// `position`.
std::expected<NewLeafNode, InternalLibraryError> new_leaf_node(Ciphersuite suite, const Signer& signer,
                                                               const CredentialWithKey& credential,
                                                               Capabilities capabilities, LeafNodeSource source,
                                                               Extensions extensions,
                                                               const std::optional<TreePosition>& position) {
  auto kp = fresh_hpke_key_pair(suite);
  if (!kp) return std::unexpected(InternalLibraryError::crypto_error(kp.error()));
  // The public key is copied, not moved, because the whole key pair is returned next to the leaf.
  LeafNodePayload payload{kp->public_key,          credential.signature_key, credential.credential,
                          std::move(capabilities), std::move(source),        std::move(extensions)};
  auto leaf = sign_leaf_node(std::move(payload), position, signer);
  if (!leaf) return std::unexpected(InternalLibraryError::custom("Signing failed"));
  return NewLeafNode{std::move(*leaf), std::move(*kp)};
}

// Checks that need nothing but the leaf itself: its extensions may stand in a leaf and are listed
// in its own capabilities, and so is the type of its own credential.
std::expected<void, LeafNodeCheckError> check_leaf_node_local(const LeafNode& leaf) {
  const auto& p = leaf.payload;
  for (const auto& e : p.extensions) {
    const auto code = e.extension_type.code;
    // These types belong to other MLS objects, namely the group info, the group context or the key
    // package. They are refused even when the leaf lists them in its capabilities.
    if (code == ExtensionType::kRatchetTree || code == ExtensionType::kRequiredCapabilities ||
        code == ExtensionType::kExternalPub || code == ExtensionType::kExternalSenders ||
        code == ExtensionType::kLastResort)
      return fail(LeafNodeCheckError::UnsupportedExtensions);
  }
  if (first_unsupported_extension(p.extensions, p.capabilities.extensions))
    return fail(LeafNodeCheckError::UnsupportedExtensions);
  if (!contains(p.capabilities.credentials, p.credential.credential_type))
    return fail(LeafNodeCheckError::UnsupportedCredentials);
  return {};
}

// Compares what a group requires with what a leaf lists, and reports the first gap in the order
// extensions, proposals, credentials. Default extension and proposal types are skipped, because
// MLS has every client support them without listing them. Credential types have no such defaults,
// so each required one has to be listed.
std::expected<void, LeafNodeCheckError> check_required_capabilities(const Capabilities& caps,
                                                                   const RequiredCapabilitiesExtension& required) {
  const std::set<std::uint16_t> exts = [&] {
    std::set<std::uint16_t> s;
    for (auto t : caps.extensions) s.insert(t.code);
    return s;
  }();
  for (auto t : required.extension_types)
    if (!t.is_default() && !exts.contains(t.code)) return fail(LeafNodeCheckError::UnsupportedExtensions);
  std::set<std::uint16_t> props;
  for (auto t : caps.proposals) props.insert(t.code);
  for (auto t : required.proposal_types)
    if (!t.is_default() && !props.contains(t.code)) return fail(LeafNodeCheckError::UnsupportedProposals);
  std::set<std::uint16_t> creds;
  for (auto t : caps.credentials) creds.insert(t.code);
  for (auto t : required.credential_types)
    if (!creds.contains(t.code)) return fail(LeafNodeCheckError::UnsupportedCredentials);
  return {};
}

// Adds the group's demands to the local checks. A ciphersuite or a protocol version missing from
// the leaf's capabilities gives the same error kind.
std::expected<void, LeafNodeCheckError> check_leaf_node_for_group(const GroupView& group, const LeafNode& leaf) {
  GK_CHECK(check_leaf_node_local(leaf));
  const auto& caps = leaf.payload.capabilities;
  if (!contains(caps.ciphersuites, static_cast<std::uint16_t>(group.ciphersuite)) ||
      !contains(caps.versions, group.version))
    return fail(LeafNodeCheckError::CiphersuiteNotInCapabilities);
  if (group.context_extensions)
    if (auto rc = required_capabilities(*group.context_extensions)) GK_CHECK(check_required_capabilities(caps, *rc));
  const auto type = leaf.payload.credential.credential_type;
  // Credential support has to hold both ways. If the leaf uses type X and a member uses Y, this
  // loop wants X in that member's list, and the next one wants Y in the leaf's list.
  for (const LeafNode* member : group.members)
    if (!contains(member->payload.capabilities.credentials, type)) return fail(LeafNodeCheckError::UnsupportedCredentials);
  for (const LeafNode* member : group.members)
    if (!contains(caps.credentials, member->payload.credential.credential_type))
      return fail(LeafNodeCheckError::UnsupportedCredentials);
  return {};
}

std::expected<void, LeafNodeCheckError> check_new_leaf_node(const GroupView& group, const LeafNode& leaf,
                                                            std::uint64_t now) {
  GK_CHECK(check_leaf_node_for_group(group, leaf));
  // Only KeyPackage leaves carry a lifetime. For other sources read_leaf_node leaves the field
  // unset, so testing it would judge a value nobody sent.
  if (leaf.payload.leaf_node_source.type == LeafNodeSourceType::KeyPackage) {
    auto ok = check_lifetime(leaf.payload.leaf_node_source.lifetime, now);
    if (!ok) return std::unexpected(LeafNodeCheckError::wrap(LeafNodeCheckError::Lifetime, ok.error()));
  }
  return {};
}

}  // namespace grovekit
