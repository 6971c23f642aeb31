/*
 * Encodes, parses, builds and checks MLS key packages. All of it turns on the encoding of the
 * signed part: build_key_package signs it, check_key_package verifies the signature over it, and
 * key_package_reference hashes it together with the signature. When tbs_bytes is set, those exact
 * bytes are used instead of encoding the fields again. A built package is stored with its private
 * keys before the caller receives it.
 */
#include "grovekit/key_package.hpp"

#include <algorithm>

namespace grovekit {

// The order of the fields is both the wire format and the input of the signature. It has to match
// the order in read_key_package, or packages stop parsing and verifying.
void write_key_package_tbs(Writer& w, const KeyPackageTbs& tbs) {
  w.u16(tbs.version.code);
  write_ciphersuite(w, tbs.cipher_suite);
  w.vl_bytes(tbs.init_key);
  write_leaf_node(w, tbs.leaf_node);
  write_extensions(w, tbs.extensions);
}

// While tbs_bytes is set it takes precedence, so a change to the fields of tbs does not reach the
// output. Code that edits a package has to renew the bytes and the signature as well.
void write_key_package(Writer& w, const KeyPackage& kp) {
  if (kp.tbs_bytes)
    w.raw(*kp.tbs_bytes);
  else
    write_key_package_tbs(w, kp.tbs);
  w.vl_bytes(kp.signature);
}

// Parses without judging: signatures, version and lifetime are left to check_key_package. It does
// not set tbs_bytes itself.
CodecResult<KeyPackage> read_key_package(Reader& r) {
  KeyPackage kp;
  GK_TRY(version, r.u16());
  GK_TRY(suite, read_ciphersuite(r));
  GK_TRY(init_key, r.vl_bytes());
  GK_TRY(leaf, read_leaf_node(r));
  GK_TRY(exts, read_extensions(r, ExtensionCarrier::KeyPackage));
  GK_TRY(sig, r.vl_bytes());
  kp.tbs = {{version}, suite, std::move(init_key), std::move(leaf), std::move(exts)};
  kp.signature = std::move(sig);
  return kp;
}

// The signature is part of the hashed bytes, so signing the same content again can change the
// reference. The hash belongs to the package's own ciphersuite.
std::expected<Bytes, InternalLibraryError> key_package_reference(const KeyPackage& kp) {
  auto encoded = encode_with([&](Writer& w) { write_key_package(w, kp); });
  if (!encoded) return std::unexpected(InternalLibraryError::missing_bounds_check(encoded.error()));
  auto ref = ref_hash(kp.tbs.cipher_suite, "MLS 1.0 KeyPackage Reference", *encoded);
  if (!ref) return std::unexpected(InternalLibraryError::crypto_error(ref.error()));
  return std::move(*ref);
}

std::expected<BuiltKeyPackage, KeyPackageBuildError> build_key_package(Ciphersuite suite, const Signer& signer,
                                                                       const CredentialWithKey& credential,
                                                                       const KeyPackageOptions& options,
                                                                       StorageProvider& storage) {
  using E = KeyPackageBuildError;
  const Lifetime lifetime = options.lifetime.value_or(default_lifetime());
  Extensions leaf_extensions = options.leaf_extensions.value_or(Extensions{});
  Extensions kp_extensions = options.key_package_extensions.value_or(Extensions{});
  Capabilities capabilities;
  // A last-resort package uses the default capabilities with their extension list replaced, and
  // the caller's leaf_capabilities are not read. The marker must be listed there because
  // check_key_package compares the package's extensions with the leaf's capabilities.
  if (options.last_resort) {
    capabilities = default_capabilities();
    capabilities.extensions = {ExtensionType{ExtensionType::kLastResort}};
    // Removing the marker before adding it leaves exactly one. A caller's list with two markers
    // and one other extension ends as that extension followed by one marker.
    std::erase_if(kp_extensions, [](const Extension& e) { return e.extension_type.code == ExtensionType::kLastResort; });
    kp_extensions.push_back(make_last_resort_extension());
  } else {
    capabilities = options.leaf_capabilities.value_or(default_capabilities());
  }
  // The suite fixes the signature scheme, so a signer of another scheme could only produce
  // signatures that fail to verify. Both refusals come before any key is generated.
  if (signature_scheme(suite) != signer.signature_scheme()) return std::unexpected(E::of(E::CiphersuiteSignatureSchemeMismatch));
  if (!check_ciphersuite_supported(suite)) return std::unexpected(E::unsupported_ciphersuite(suite));

  // This pair is separate from the leaf's encryption pair made below. check_key_package refuses a
  // package in which the two public keys are equal.
  auto init = fresh_hpke_key_pair(suite);
  if (!init) return std::unexpected(E::wrap(E::Internal, InternalLibraryError::crypto_error(init.error())));
  auto leaf = new_leaf_node(suite, signer, credential, std::move(capabilities), LeafNodeSource::key_package(lifetime),
                            std::move(leaf_extensions));
  if (!leaf) return std::unexpected(E::wrap(E::Internal, leaf.error()));

  KeyPackage kp;
  kp.tbs = {kMls10, suite, init->public_key, std::move(leaf->leaf_node), std::move(kp_extensions)};
  // Encoded once, signed, and then kept in tbs_bytes, so the bytes written later are the very ones
  // that were signed.
  auto tbs = encode_with([&](Writer& w) { write_key_package_tbs(w, kp.tbs); });
  if (!tbs) return std::unexpected(E::wrap(E::Internal, InternalLibraryError::missing_bounds_check(tbs.error())));
  auto sig = sign_with_label(signer, "KeyPackageTBS", *tbs);
  if (!sig) return std::unexpected(E::wrap(E::Signature, sig.error()));
  kp.signature = std::move(*sig);
  kp.tbs_bytes = std::move(*tbs);

  // Can only be computed once the signature is in place, because the reference covers it.
  auto reference = key_package_reference(kp);
  if (!reference) return std::unexpected(E::wrap(E::Internal, reference.error()));
  // The package is copied here because it is also returned, while both private keys are moved into
  // the bundle. If the write fails the caller gets no package, and so cannot publish one whose
  // private keys were not saved.
  KeyPackageBundle bundle{kp, std::move(init->private_key), std::move(leaf->encryption_key_pair.private_key)};
  if (!storage.write_key_package(*reference, bundle)) return std::unexpected(E::of(E::StorageError));
  return BuiltKeyPackage{std::move(kp), std::move(*reference)};
}

// Takes the package by value and hands it back when it passes. The first failing check decides the
// error, and `now` is used only for the lifetime.
std::expected<KeyPackage, KeyPackageCheckError> check_key_package(KeyPackage kp, ProtocolVersion expected_version,
                                                                  std::uint64_t now) {
  using E = KeyPackageCheckError;
  const auto& leaf = kp.tbs.leaf_node;
  if (leaf.payload.leaf_node_source.type != LeafNodeSourceType::KeyPackage)
    return std::unexpected(E::of(E::InvalidLeafNodeSourceType));
  // A code outside the suite table (0x0043-0x004C among them) fixes no signature scheme.
  if (!ciphersuite_from_u16(static_cast<std::uint16_t>(kp.tbs.cipher_suite)))
    return std::unexpected(E::wrap(E::Internal, InternalLibraryError::crypto_error(CryptoError::UnsupportedCiphersuite)));
  const auto scheme = signature_scheme(kp.tbs.cipher_suite);
  // A leaf in a key package is not in a group yet, so no group id or leaf index was signed. An
  // Update's leaf, by contrast, is verified with its position.
  if (!verify_leaf_node(leaf, std::nullopt, scheme)) return std::unexpected(E::of(E::InvalidLeafNodeSignature));
  if (kp.tbs.version != expected_version) return std::unexpected(E::of(E::InvalidProtocolVersion));
  if (kp.tbs.init_key == leaf.payload.encryption_key) return std::unexpected(E::of(E::InitKeyEqualsEncryptionKey));
  // Of the known extension types only the last-resort marker may appear here. An unknown type
  // passes this loop but still has to get through the capabilities test further down.
  for (const auto& e : kp.tbs.extensions)
    if (e.extension_type.is_known() && e.extension_type.code != ExtensionType::kLastResort)
      return std::unexpected(E::extension_not_allowed(e.extension_type));
  auto tbs = kp.tbs_bytes ? CodecResult<Bytes>(*kp.tbs_bytes)
                          : encode_with([&](Writer& w) { write_key_package_tbs(w, kp.tbs); });
  // A failed encoding counts as a bad signature. It is tested first, so `tbs` is never
  // dereferenced without a value.
  if (!tbs || !verify_with_label(scheme, leaf.payload.signature_key, "KeyPackageTBS", *tbs, kp.signature))
    return std::unexpected(E::of(E::InvalidSignature));
  if (first_unsupported_extension(kp.tbs.extensions, leaf.payload.capabilities.extensions))
    return std::unexpected(E::of(E::UnsupportedExtension));
  // Only a KeyPackage source carries a lifetime, and step one ensured that source.
  auto ok = check_lifetime(leaf.payload.leaf_node_source.lifetime, now);
  if (!ok) return std::unexpected(E::wrap(E::Lifetime, ok.error()));
  return kp;
}

// Judges the lifetime by the clock at the moment of the call. Received Add proposals take this
// route, so the same package can pass now and be refused after it expires.
std::expected<KeyPackage, KeyPackageCheckError> check_key_package(KeyPackage kp, ProtocolVersion expected_version) {
  return check_key_package(std::move(kp), expected_version, unix_now());
}

}  // namespace grovekit
