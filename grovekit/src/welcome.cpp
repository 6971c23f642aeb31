/*
 * Encodes and decodes GroupInfo, GroupSecrets and Welcome, and opens the two encrypted parts of a
 * Welcome. Readers take fields in the order the writers put them, so each pair must change
 * together. Decryption keeps the opened bytes in a Secret while they are decoded, and tells a
 * failed opening (DecryptionFailed) from contents that do not parse (Malformed).
 */
#include "grovekit/welcome.hpp"

namespace grovekit {

// Covers the fields that precede the signature. Their order is also the order in which
// read_group_info expects them.
void write_group_info_tbs(Writer& w, const GroupInfo& gi) {
  write_group_context(w, gi.group_context);
  write_extensions(w, gi.extensions);
  w.vl_bytes(gi.confirmation_tag);
  w.u32(gi.signer);
}

void write_group_info(Writer& w, const GroupInfo& gi) {
  // Kept bytes are written back unchanged, so the signature still follows exactly the bytes it
  // goes with. While they are set, a change to a field does not show in the output.
  if (gi.tbs_bytes)
    w.raw(*gi.tbs_bytes);
  else
    write_group_info_tbs(w, gi);
  w.vl_bytes(gi.signature);
}

CodecResult<GroupInfo> read_group_info(Reader& r) {
  GK_TRY(gc, read_group_context(r));
  GK_TRY(exts, read_extensions(r, ExtensionCarrier::GroupInfo));
  GK_TRY(tag, r.vl_bytes());
  GK_TRY(signer, r.u32());
  GK_TRY(sig, r.vl_bytes());
  // The last member, tbs_bytes, is left unset, so writing this value again encodes it from its
  // fields.
  return GroupInfo{std::move(gc), std::move(exts), std::move(tag), signer, std::move(sig), std::nullopt};
}

void write_group_secrets(Writer& w, const GroupSecrets& gs) {
  w.vl_bytes(gs.joiner_secret);
  // The flag keeps an absent path secret distinct from one that is present but empty.
  w.presence(gs.path_secret.has_value());
  if (gs.path_secret) w.vl_bytes(*gs.path_secret);
  write_vector(w, gs.psks, write_pre_shared_key_id);
}

// Reads the same layout as read_joiner_group_secrets but leaves the secrets in ordinary buffers. A
// change of layout has to reach both.
CodecResult<GroupSecrets> read_group_secrets(Reader& r) {
  GK_TRY(joiner, r.vl_bytes());
  GK_TRY(path, r.optional<Bytes>([](Reader& r) { return r.vl_bytes(); }));
  GK_TRY(psks, read_vector<PreSharedKeyId>(r, read_pre_shared_key_id));
  return GroupSecrets{std::move(joiner), std::move(path), std::move(psks)};
}

void write_welcome(Writer& w, const Welcome& wl) {
  write_ciphersuite(w, wl.cipher_suite);
  write_vector(w, wl.secrets, [](Writer& w, const EncryptedGroupSecrets& s) {
    // This is the reference of the recipient's key package, by which a joiner finds the entry
    // meant for it.
    w.vl_bytes(s.new_member);
    write_hpke_ciphertext(w, s.encrypted_group_secrets);
  });
  w.vl_bytes(wl.encrypted_group_info);
}

CodecResult<Welcome> read_welcome(Reader& r) {
  GK_TRY(suite, read_ciphersuite(r));
  GK_TRY(secrets, read_vector<EncryptedGroupSecrets>(r, [](Reader& r) -> CodecResult<EncryptedGroupSecrets> {
    GK_TRY(member, r.vl_bytes());
    GK_TRY(ct, read_hpke_ciphertext(r));
    return EncryptedGroupSecrets{std::move(member), std::move(ct)};
  }));
  GK_TRY(info, r.vl_bytes());
  return Welcome{suite, std::move(secrets), std::move(info)};
}

// Kinds other than Malformed share the decryption text.
std::string_view WelcomeDecryptError::text(std::uint8_t k) {
  return k == Malformed ? "Malformed." : "Decryption failed.";
}

namespace {

// Each secret is moved into a wiped-on-release buffer as soon as it is read, so a read
// that fails later leaves nothing behind in plain memory.
CodecResult<JoinerGroupSecrets> read_joiner_group_secrets(Reader& r) {
  GK_TRY(joiner, r.vl_bytes());
  JoinerGroupSecrets out{Secret::adopt(std::move(joiner)), std::nullopt, {}};
  GK_TRY(has_path, r.presence());
  if (has_path) {
    GK_TRY(path, r.vl_bytes());
    out.path_secret = Secret::adopt(std::move(path));
  }
  GK_TRY(psks, read_vector<PreSharedKeyId>(r, read_pre_shared_key_id));
  out.psks = std::move(psks);
  return out;
}

}  // namespace

// The encrypted group info serves as the decryption context, so the secrets open only next to the
// group info they were sealed with. Passing other bytes fails even with the right key.
std::expected<JoinerGroupSecrets, WelcomeDecryptError> decrypt_group_secrets(const Secret& private_init_key,
                                                                            const HpkeCiphertext& ciphertext,
                                                                            ByteView encrypted_group_info,
                                                                            Ciphersuite suite) {
  using E = WelcomeDecryptError;
  auto plain = decrypt_with_label(suite, private_init_key, "Welcome", encrypted_group_info, ciphertext);
  if (!plain) return std::unexpected(E::of(E::DecryptionFailed));
  // The decoder reads through a view of this buffer, so it must live until decoding is over. It
  // holds the secrets in plain form and is wiped on release, on the error return as well.
  const Secret held = Secret::adopt(std::move(*plain));
  auto secrets = decode_exact_with(held.view(), read_joiner_group_secrets);
  if (!secrets) return std::unexpected(E::of(E::Malformed));
  return std::move(*secrets);
}

std::expected<GroupInfo, WelcomeDecryptError> decrypt_group_info(const AeadKey& welcome_key, const AeadNonce& welcome_nonce,
                                                                 ByteView encrypted_group_info) {
  using E = WelcomeDecryptError;
  // The empty argument is the associated data: the sealing side has to use none either, or opening
  // fails.
  auto plain = aead_open(welcome_key, welcome_nonce, {}, encrypted_group_info);
  if (!plain) return std::unexpected(E::of(E::DecryptionFailed));
  const Secret held = Secret::adopt(std::move(*plain));
  auto info = decode_exact_with(held.view(), read_group_info);
  if (!info) return std::unexpected(E::of(E::Malformed));
  return std::move(*info);
}

}  // namespace grovekit
