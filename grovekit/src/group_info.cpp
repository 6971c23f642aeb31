/*
 * Builds, signs, checks and encrypts GroupInfos, and seals the secrets that let invited members
 * join. For a commit, build_commit_group_info prepares one extension list and from it up to two
 * GroupInfos: one encrypted in the welcome, and one published with the external public key. The
 * welcome's GroupInfo has to be signed and encrypted before encrypt_group_secrets runs, because
 * each new member's secrets are bound to the encrypted bytes. The ratchet tree travels as an
 * extension, which is written and read here too.
 */
#include "grovekit/group_info.hpp"

#include "work_pool.hpp"

namespace grovekit {

namespace {

// Lists the known types that have no place in a GroupInfo. Any other type passes, including types
// this library does not know.
bool refused_in_group_info(ExtensionType t) {
  return t.code == ExtensionType::kApplicationId || t.code == ExtensionType::kRequiredCapabilities ||
         t.code == ExtensionType::kExternalSenders || t.code == ExtensionType::kLastResort;
}

std::unexpected<ExtensionListError> not_in_group_info(ExtensionType t) {
  return std::unexpected(ExtensionListError::not_valid(ExtensionListError::ExtensionTypeNotValidInGroupInfo, t));
}

struct WelcomeKey {
  AeadKey key;
  Secret nonce;
};

// Both values follow from the welcome secret alone, so a new member who derives that secret gets
// the same pair. The nonce is fixed as well, so a welcome secret may seal only one plaintext.
CryptoResult<WelcomeKey> welcome_key(Ciphersuite suite, const Secret& welcome_secret) {
  GK_TRY(key, expand_with_label(suite, welcome_secret, "key", {}, suite_aead_key_length(suite)));
  GK_TRY(nonce, expand_with_label(suite, welcome_secret, "nonce", {}, suite_aead_nonce_length(suite)));
  return WelcomeKey{AeadKey{aead_type(suite), std::move(key)}, std::move(nonce)};
}

}  // namespace

std::expected<GroupInfo, ExtensionListError> new_group_info_tbs(GroupContext context, Extensions extensions,
                                                                Bytes confirmation_tag, LeafNodeIndex signer) {
  for (const auto& e : extensions)
    if (refused_in_group_info(e.extension_type)) return not_in_group_info(e.extension_type);
  // The result is unsigned: the signature is empty and no signed bytes are kept until
  // sign_group_info or sign_group_infos fills them in.
  return GroupInfo{std::move(context), std::move(extensions), std::move(confirmation_tag), signer, {}, std::nullopt};
}

// Refuses forbidden types first and repeated types next; on either error the list is left as it
// was.
std::expected<void, ExtensionListError> add_group_info_extension(Extensions& list, Extension extension) {
  if (refused_in_group_info(extension.extension_type)) return not_in_group_info(extension.extension_type);
  for (const auto& e : list)
    if (e.extension_type == extension.extension_type)
      return std::unexpected(ExtensionListError::of(ExtensionListError::Duplicate));
  list.push_back(std::move(extension));
  return {};
}

// Gives only the part the signature covers. serialize_group_info gives the full form with the
// signature, which is what gets encrypted for a welcome.
CodecResult<Bytes> encode_group_info(const GroupInfo& tbs) {
  return encode_with([&](Writer& w) { write_group_info_tbs(w, tbs); });
}

CodecResult<Bytes> serialize_group_info(const GroupInfo& info) {
  return encode_with([&](Writer& w) { write_group_info(w, info); });
}

std::expected<GroupInfo, SignatureError> sign_group_info(GroupInfo tbs, const Signer& signer) {
  // Failing to encode and failing to sign are reported as the same error.
  const auto failed = std::unexpected(SignatureError::of(SignatureError::SigningError));
  auto encoded = encode_group_info(tbs);
  if (!encoded) return failed;
  auto sig = sign_with_label(signer, "GroupInfoTBS", *encoded);
  if (!sig) return failed;
  tbs.signature = std::move(*sig);
  // The signed bytes are kept next to the signature. Changing a field after this point leaves both
  // out of step with the GroupInfo.
  tbs.tbs_bytes = std::move(*encoded);
  return tbs;
}

namespace {

// Signs the GroupInfos that are there in place. A commit's welcome and published GroupInfo
// both carry the whole tree, so they are signed as a pair: an ML-DSA signer hashes them
// side by side.
std::expected<void, SignatureError> sign_group_infos(std::optional<GroupInfo>& first, std::optional<GroupInfo>& second,
                                                     const Signer& signer) {
  // With one GroupInfo there is no pair to sign, so the one present goes through the single path.
  // With neither, the call succeeds and does nothing.
  if (!first || !second) {
    for (auto* info : {&first, &second}) {
      if (!*info) continue;
      // The GroupInfo is moved into the call, so after an error the optional still holds a value,
      // but a moved-from one. Callers have to give up both on failure.
      GK_TRY(signed_info, sign_group_info(std::move(**info), signer));
      *info = std::move(signed_info);
    }
    return {};
  }
  const auto failed = std::unexpected(SignatureError::of(SignatureError::SigningError));
  auto first_tbs = encode_group_info(*first);
  auto second_tbs = encode_group_info(*second);
  // Both encodings are checked before anything is signed, so neither GroupInfo has been touched if
  // one fails.
  if (!first_tbs || !second_tbs) return failed;
  GK_TRY(signatures, sign_pair_with_label(signer, "GroupInfoTBS", *first_tbs, *second_tbs));
  // Signatures are matched to GroupInfos by position, in the order the encodings were passed.
  first->signature = std::move(signatures[0]);
  first->tbs_bytes = std::move(*first_tbs);
  second->signature = std::move(signatures[1]);
  second->tbs_bytes = std::move(*second_tbs);
  return {};
}

}  // namespace

// Encodes the fields again and checks the signature over the result, using the same label as
// signing. A GroupInfo that cannot be encoded counts as failing verification.
std::expected<void, SignatureError> verify_group_info(const GroupInfo& info, SignatureScheme scheme,
                                                      ByteView signature_key) {
  auto encoded = encode_group_info(info);
  if (!encoded) return std::unexpected(SignatureError::of(SignatureError::VerificationError));
  return verify_with_label(scheme, signature_key, "GroupInfoTBS", *encoded, info.signature);
}

namespace {

// Encoding fails only past 1 GiB, far beyond the largest tree a group can hold; the empty
// extension it would leave is refused by every reader.
template <class F>
Extension ratchet_tree_extension_with(F&& write_nodes) {
  return Extension{ExtensionType{ExtensionType::kRatchetTree}, encode_with(write_nodes).value_or(Bytes{})};
}

}  // namespace

Extension make_ratchet_tree_extension(const NodeVector& nodes) {
  return ratchet_tree_extension_with([&](Writer& w) { write_node_vector(w, nodes); });
}

// Writes the tree straight from a working diff, so a commit can publish its new tree before that
// diff is merged.
Extension make_ratchet_tree_extension(const TreeDiff& tree) {
  return ratchet_tree_extension_with([&](Writer& w) { write_ratchet_tree(w, tree); });
}

CodecResult<NodeVector> ratchet_tree_from_extensions(const Extensions& list) {
  const Extension* e = find_extension(list, ExtensionType::kRatchetTree);
  if (!e) return std::unexpected(CodecError::decoding("No ratchet tree extension"));
  // Decoding has to use up the whole extension; bytes left after the nodes are an error.
  return decode_exact_with(e->extension_data, [](Reader& r) { return read_node_vector(r); });
}

std::expected<std::vector<EncryptedGroupSecrets>, GroupSecretsError> encrypt_group_secrets(
    const TreeDiff& tree, LeafNodeIndex own, const Secret& joiner_secret, InvitationList invitations,
    const std::vector<PathNodeSecret>* plain_path, const std::vector<PreSharedKeyId>& psks,
    ByteView encrypted_group_info, Ciphersuite suite) {
  using G = GroupSecretsError;
  using Sealed = std::expected<EncryptedGroupSecrets, GroupSecretsError>;
  const auto internal = [](std::string t) {
    return std::unexpected(G::wrap(G::Internal, InternalLibraryError::custom("Error description: " + t)));
  };
  const auto seal_failed = [&] {
    return internal(
        "Error while encrypting group secrets. This could have really only been a missing bounds check in the "
        "serialization");
  };
  // Every new member's secrets are bound to the whole encrypted group info, which grows with
  // the group: it is encoded and digested once for the welcome, not once for each member.
  auto context = encrypt_context_hash(suite, "Welcome", encrypted_group_info);
  if (!context) return seal_failed();
  // Seals the secrets for one new member. It runs on several threads at once, so it only reads
  // what it captures and hands its outcome back as a value.
  const auto seal_one = [&](const LeafNodeIndex leaf, const KeyPackage& key_package) -> Sealed {
    std::optional<Bytes> path_secret;
    // Without a path there is no path secret to hand over, and the joiner secret alone is sent.
    if (plain_path) {
      // Finds where on the committer's path the new leaf's own path joins it. The secret at that
      // node lets the new member derive those above it, while the ones below stay unknown to it.
      // With a path of 3 entries, positions 0 to 2 are valid.
      auto position = tree.subtree_root_position(own, leaf);
      if (!position) return internal("Unexpected error in subtree_root_position");
      if (*position >= plain_path->size()) return internal("Invalid plain path");
      const auto& s = (*plain_path)[*position].path_secret;
      path_secret = Bytes(s.view().begin(), s.view().end());
    }
    // These are plain copies that do not wipe themselves, hence the explicit wiping once they are
    // encoded.
    GroupSecrets secrets{Bytes(joiner_secret.view().begin(), joiner_secret.view().end()), std::move(path_secret), psks};
    auto encoded = encode_with([&](Writer& w) { write_group_secrets(w, secrets); });
    // The plain secrets leave memory as soon as they are encoded.
    venlox::crypto::secure_wipe(secrets.joiner_secret.data(), secrets.joiner_secret.size());
    if (secrets.path_secret) venlox::crypto::secure_wipe(secrets.path_secret->data(), secrets.path_secret->size());
    if (!encoded) return std::unexpected(G::wrap(G::Internal, InternalLibraryError::missing_bounds_check(encoded.error())));
    const Secret plaintext = Secret::adopt(std::move(*encoded));
    // One digest serves every new member: an added key package of another suite than the
    // group's never gets here, the commit's proposal checks refuse it.
    auto sealed = encrypt_with_label(*context, key_package.tbs.init_key, plaintext);
    if (!sealed) return seal_failed();
    // The reference tells a new member which entry of the welcome is meant for its key package.
    auto ref = key_package_reference(key_package);
    if (!ref) return std::unexpected(G::wrap(G::Internal, ref.error()));
    return EncryptedGroupSecrets{std::move(*ref), std::move(*sealed)};
  };
  // One item per new member on the pool; the welcome lists them in invitation order.
  std::vector<std::optional<Sealed>> results(invitations.size());
  // The vector has its full size beforehand and each task writes only its own slot, so no lock is
  // needed and the order does not depend on which task ends first.
  parallel_for(invitations.size(), [&](std::size_t i) {
    results[i] = seal_one(invitations[i].first, invitations[i].second);
  });
  std::vector<EncryptedGroupSecrets> out;
  out.reserve(results.size());
  // Errors are looked at once all tasks are done. If several failed, the one earliest in
  // invitation order is returned.
  for (auto& result : results) {
    if (!*result) return std::unexpected(std::move(result->error()));
    out.push_back(std::move(**result));
  }
  return out;
}

// Derives the whole key pair from the epoch's external secret, so that members holding the secret
// can rebuild the private half when someone joins from outside.
CryptoResult<Bytes> external_public_key(Ciphersuite suite, const Secret& external_secret) {
  GK_TRY(kp, derive_hpke_key_pair(suite, external_secret));
  return std::move(kp.public_key);  // the private half wipes itself here
}

// Creates nothing it is not asked for: no invitations means no welcome, and a null external_secret
// means no published GroupInfo. With neither, the output is empty, though the extension list is
// still checked.
std::expected<CommitGroupInfoOutput, WelcomeBuildError> build_commit_group_info(
    const CommitGroupInfoInputs& in, Secret welcome_secret, const Secret& joiner_secret, InvitationList invitations,
    const std::vector<PathNodeSecret>* plain_path, const std::vector<PreSharedKeyId>& psks,
    const Secret* external_secret) {
  using W = WelcomeBuildError;
  const Ciphersuite suite = in.context->cipher_suite;
  Extensions list;
  if (in.use_ratchet_tree_extension) list.push_back(make_ratchet_tree_extension(*in.tree));
  append_extensions(list, in.extra_extensions);
  // The tree and the caller's extra extensions are checked together as one list, before any key is
  // derived or anything signed.
  auto checked = group_info_extensions(std::move(list));
  if (!checked) return std::unexpected(W::wrap(W::ExtensionList, checked.error()));
  list = std::move(*checked);

  CommitGroupInfoOutput out;
  const bool welcome = !invitations.empty();
  // The published GroupInfo carries the same extensions and the external public key.
  std::optional<Extensions> published_list;
  if (external_secret) {
    auto pub = external_public_key(suite, *external_secret);
    if (!pub) return std::unexpected(W::wrap(W::Internal, InternalLibraryError::crypto_error(pub.error())));
    // The list is copied only if the welcome needs it too. This has to come before the welcome's
    // GroupInfo is made, which moves the list away.
    published_list = welcome ? list : std::move(list);
    // The key is added to the published list alone. If the extra extensions already hold one of
    // that type, this ends in a duplicate error.
    auto added = add_group_info_extension(*published_list, make_external_pub_extension(*pub));
    if (!added) return std::unexpected(W::wrap(W::ExtensionList, added.error()));
  }
  std::optional<GroupInfo> welcome_info, published_info;
  if (welcome) {
    auto tbs = new_group_info_tbs(*in.context, std::move(list), in.confirmation_tag, in.committer);
    if (!tbs) return std::unexpected(W::wrap(W::ExtensionList, tbs.error()));
    welcome_info = std::move(*tbs);
  }
  if (published_list) {
    auto tbs = new_group_info_tbs(*in.context, std::move(*published_list), in.confirmation_tag, in.committer);
    if (!tbs) return std::unexpected(W::wrap(W::ExtensionList, tbs.error()));
    published_info = std::move(*tbs);
  }
  // Signing waits until both GroupInfos exist, so that they can go to the signer as a pair.
  if (auto signed_infos = sign_group_infos(welcome_info, published_info, *in.signer); !signed_infos)
    return std::unexpected(W::wrap(W::Signature, signed_infos.error()));

  if (welcome_info) {
    auto key = welcome_key(suite, welcome_secret);
    // Wiped before the result is looked at, so the secret is gone on the failure path as well.
    welcome_secret.wipe();
    if (!key) return std::unexpected(W::wrap(W::Internal, InternalLibraryError::crypto_error(key.error())));
    // The full form, signature included, is encrypted so that a new member can verify who signed
    // it.
    auto plain = serialize_group_info(*welcome_info);
    if (!plain) return std::unexpected(W::wrap(W::Internal, InternalLibraryError::missing_bounds_check(plain.error())));
    auto encrypted = aead_seal(key->key, key->nonce, {}, *plain);
    if (!encrypted) return std::unexpected(W::wrap(W::Internal, InternalLibraryError::crypto_error(encrypted.error())));
    // Has to follow the sealing above: the encrypted GroupInfo is the context each member's
    // secrets are bound to, and altering it afterwards would stop them from opening.
    auto secrets = encrypt_group_secrets(*in.tree, in.committer, joiner_secret, std::move(invitations), plain_path, psks,
                                         *encrypted, suite);
    if (!secrets) return std::unexpected(W::wrap(W::GroupSecrets, secrets.error()));
    out.welcome = Welcome{suite, std::move(*secrets), std::move(*encrypted)};
  }
  // Covers the case without a welcome. Otherwise the secret has already been wiped above.
  welcome_secret.wipe();
  if (published_info) out.group_info = std::move(*published_info);
  return out;
}

}  // namespace grovekit
