/*
 * Turns group content into signed PublicMessage or PrivateMessage form and takes a PrivateMessage
 * apart again. Outgoing content is signed first; it then either gets a membership tag or is sealed
 * under the sender's next ratchet key, with a small encrypted header that tells receivers which
 * key to use. Opening runs the same steps backwards: header, ratchet key, content, padding. Both
 * directions share MessageSecrets, and the two sides work only while they build byte-identical
 * signing input and associated data. Opening hands back a pending ratchet update instead of
 * applying it, and the two check functions judge content before and after that step.
 */
#include "message_protection.hpp"

#include <algorithm>

#include "venlox/crypto/random.hpp"

namespace grovekit {

namespace {

// Four bytes of leaf index, four of generation and four of reuse guard, in that order. The sealing
// and opening code both rely on this layout.
constexpr std::size_t kSenderDataLength = 12;

// Associated data for the content. The receiver rebuilds it from the message's clear fields, so a
// change to the group id, epoch, type or authenticated data makes opening fail. Field order and
// widths must stay the same on both sides.
CodecResult<Bytes> encode_content_aad(const Bytes& group_id, std::uint64_t epoch, ContentType type, ByteView aad) {
  return encode_with([&](Writer& w) {
    w.vl_bytes(group_id);
    w.u64(epoch);
    w.u8(static_cast<std::uint8_t>(type));
    w.vl_bytes(aad);
  });
}

// Same leading fields as the content's associated data, but without the authenticated data, so the
// sender data is not bound to that field directly.
CodecResult<Bytes> encode_sender_data_aad(const Bytes& group_id, std::uint64_t epoch, ContentType type) {
  return encode_with([&](Writer& w) {
    w.vl_bytes(group_id);
    w.u64(epoch);
    w.u8(static_cast<std::uint8_t>(type));
  });
}

// The sender-data key and nonce from the ciphertext sample.
CryptoResult<KeyMaterial> sender_data_key(Ciphersuite suite, const Secret& sender_data_secret, ByteView ciphertext) {
  // The sample comes from the content ciphertext, so a sender must seal the content before it can
  // derive this key, while a receiver can derive it straight away from the message.
  const ByteView sample = ciphertext_sample(suite, ciphertext);
  auto key = expand_with_label(suite, sender_data_secret, "key", sample, suite_aead_key_length(suite));
  if (!key) return std::unexpected(key.error());
  auto nonce = expand_with_label(suite, sender_data_secret, "nonce", sample, kAeadNonceLength);
  if (!nonce) return std::unexpected(nonce.error());
  KeyMaterial km{{aead_type(suite), std::move(*key)}, {}};
  // The expansion was asked for kAeadNonceLength bytes, which is what keeps this copy within the
  // fixed-size nonce.
  std::copy(nonce->view().begin(), nonce->view().end(), km.nonce.begin());
  return km;
}

}  // namespace

std::expected<AuthenticatedContent, InternalLibraryError> frame_and_sign_content(
    WireFormat wire_format, Bytes authenticated_data, Sender sender, ContentBody body, const GroupContext& context,
    const Signer& signer) {
  // The body and the authenticated data are moved in here, so everything below reads them from
  // `out.content`. The auth data starts empty: only the signature is filled in by this function,
  // and a commit's confirmation tag is left to the caller.
  AuthenticatedContent out{wire_format,
                           FramedContent{context.group_id, context.epoch, sender, std::move(authenticated_data), std::move(body)},
                           {}};
  auto serialized = encode_group_context(context);
  if (!serialized) return std::unexpected(InternalLibraryError::missing_bounds_check(serialized.error()));
  auto tbs = encode_framed_content_tbs(wire_format, out.content, ByteView(*serialized));
  if (!tbs) return std::unexpected(InternalLibraryError::missing_bounds_check(tbs.error()));
  // verify_content_signature passes the same label; if the two differ, no signature verifies.
  auto sig = sign_with_label(signer, "FramedContentTBS", *tbs);
  if (!sig) return std::unexpected(InternalLibraryError::custom("Signing failed"));
  out.auth.signature = std::move(*sig);
  return out;
}

// The MAC input is the signed bytes followed directly by the auth data, so the signature and any
// confirmation tag must be final before the tag is computed. Setting either afterwards makes the
// tag stale.
CodecResult<Bytes> compute_membership_tag(Ciphersuite suite, const Secret& membership_key, ByteView tbs,
                                          const FramedContentAuthData& auth) {
  GK_TRY(input, encode_with([&](Writer& w) {
    w.raw(tbs);
    write_auth_data(w, auth);
  }));
  return mac(suite, membership_key, input);
}

std::expected<PublicMessage, InternalLibraryError> make_public_message(const AuthenticatedContent& content,
                                                                       Ciphersuite suite,
                                                                       const MessageSecrets& secrets) {
  PublicMessage m{content.content, content.auth, std::nullopt};
  // Senders outside the group hold no membership key, so their messages go out with the tag unset.
  if (content.content.sender.type != SenderType::Member) return m;
  // The TBS is encoded for WireFormat::PublicMessage whatever `content.wire_format` says, so it
  // matches the signed bytes only for content signed in that format. The context comes from
  // `secrets`, which must belong to the content's epoch.
  auto tbs = encode_framed_content_tbs(WireFormat::PublicMessage, content.content, ByteView(secrets.serialized_context));
  if (!tbs) return std::unexpected(InternalLibraryError::missing_bounds_check(tbs.error()));
  auto tag = compute_membership_tag(suite, secrets.membership_key, *tbs, content.auth);
  if (!tag) return std::unexpected(InternalLibraryError::missing_bounds_check(tag.error()));
  m.membership_tag = std::move(*tag);
  return m;
}

bool verify_membership_tag(const PublicMessage& message, Ciphersuite suite, const MessageSecrets& secrets) {
  // An absent tag counts as a failed check, so this is meant for messages from members; an
  // untagged message from any other sender also yields false.
  if (!message.membership_tag) return false;
  auto tbs = encode_framed_content_tbs(WireFormat::PublicMessage, message.content, ByteView(secrets.serialized_context));
  if (!tbs) return false;
  auto tag = compute_membership_tag(suite, secrets.membership_key, *tbs, message.auth);
  // The comparison takes constant time, so its duration does not tell how many leading bytes of a
  // wrong tag were right.
  return tag && venlox::crypto::ct_equal(*tag, *message.membership_tag);
}

std::expected<void, SignatureError> verify_content_signature(const AuthenticatedContent& content,
                                                             std::optional<ByteView> serialized_context,
                                                             SignatureScheme scheme, ByteView signature_key) {
  // The content's own wire format goes into the signed bytes, so a signature made for one format
  // does not verify for the other. Content that cannot be encoded is reported as a plain
  // verification failure.
  auto tbs = encode_framed_content_tbs(content.wire_format, content.content, serialized_context);
  if (!tbs) return std::unexpected(SignatureError::of(SignatureError::VerificationError));
  return verify_with_label(scheme, signature_key, "FramedContentTBS", *tbs, content.auth.signature);
}

std::expected<PrivateMessage, MessageEncryptionError> encrypt_private_message(const AuthenticatedContent& content,
                                                                             Ciphersuite suite,
                                                                             MessageSecrets& secrets,
                                                                             std::uint32_t padding_size) {
  using E = MessageEncryptionError;
  auto internal = [](InternalLibraryError e) { return std::unexpected(E::wrap(E::Internal, std::move(e))); };
  // This test, the sender test and the associated data all come before the ratchet is touched, so
  // content rejected here uses up no key.
  if (content.wire_format != WireFormat::PrivateMessage)
    return std::unexpected(E::wrap(E::WrongWireFormat, WireFormatError::of(WireFormatError::WrongWireFormat)));
  const FramedContent& fc = content.content;
  if (fc.sender.type != SenderType::Member) return internal(InternalLibraryError::custom("Sender is not a member."));
  const ContentType type = fc.content_type();
  auto aad = encode_content_aad(fc.group_id, fc.epoch, type, fc.authenticated_data);
  if (!aad) return internal(InternalLibraryError::missing_bounds_check(aad.error()));

  // Takes the key from the ratchet for this content type. The generation returned with it travels
  // in the sender data, so the receiver can find the same key.
  auto next = secrets.secret_tree.next_encryption_secret(suite, ratchet_kind(type));
  if (!next) return std::unexpected(E::wrap(E::RatchetSecret, next.error()));
  auto& [generation, key_material] = *next;

  std::array<std::uint8_t, 4> reuse_guard{};
  if (auto r = venlox::crypto::random_fill(reuse_guard); !r) return internal(InternalLibraryError::crypto_error(r.error()));
  AeadNonce nonce = key_material.nonce;
  // Mixes four random bytes into the start of the nonce, so that a key and nonce handed out twice,
  // for instance after old state was restored, are still unlikely to meet in the same pair. The
  // receiver undoes it with the same XOR: 0x5a ^ 0x0f gives 0x55, and 0x55 ^ 0x0f gives 0x5a.
  for (std::size_t i = 0; i < reuse_guard.size(); ++i) nonce[i] ^= reuse_guard[i];

  auto plaintext = encode_with([&](Writer& w) {
    const std::size_t before = w.written();
    write_content_body(w, fc.body);
    write_auth_data(w, content.auth);
    // Counts the body and auth data plus 16 bytes, and pads that sum to a multiple of
    // `padding_size`. With 100 bytes written and a padding size of 32, `used` is 116, 116 % 32 is
    // 20, and 12 zeros bring the sum to 128. The outer modulo turns a full block of padding into
    // none when the sum already fits, and the test for 0 avoids a division by zero.
    const std::size_t used = w.written() - before + 16;
    const std::size_t padding = padding_size == 0 ? 0 : (padding_size - used % padding_size) % padding_size;
    for (std::size_t i = 0; i < padding; ++i) w.u8(0);
  });
  if (!plaintext) return internal(InternalLibraryError::missing_bounds_check(plaintext.error()));
  Secret plaintext_secret = Secret::adopt(std::move(*plaintext));  // wiped once sealed
  auto ciphertext = aead_seal(key_material.key, nonce, *aad, plaintext_secret);
  if (!ciphertext) return internal(InternalLibraryError::crypto_error(ciphertext.error()));

  // Must follow the sealing above, because the key is derived from the finished ciphertext.
  auto sd_key = sender_data_key(suite, secrets.sender_data_secret, *ciphertext);
  if (!sd_key) return internal(InternalLibraryError::crypto_error(sd_key.error()));
  Bytes sender_data;
  sender_data.reserve(kSenderDataLength);
  // Big-endian, so leaf 258 becomes 00 00 01 02. The counter is signed because the loop ends when
  // it drops below zero.
  for (int i = 3; i >= 0; --i) sender_data.push_back(static_cast<std::uint8_t>(fc.sender.index >> (8 * i)));
  for (int i = 3; i >= 0; --i) sender_data.push_back(static_cast<std::uint8_t>(generation >> (8 * i)));
  sender_data.insert(sender_data.end(), reuse_guard.begin(), reuse_guard.end());
  auto sd_aad = encode_sender_data_aad(fc.group_id, fc.epoch, type);
  if (!sd_aad) return internal(InternalLibraryError::missing_bounds_check(sd_aad.error()));
  auto encrypted_sender_data = aead_seal(sd_key->key, sd_key->nonce, *sd_aad, sender_data);
  if (!encrypted_sender_data) return internal(InternalLibraryError::crypto_error(encrypted_sender_data.error()));
  return PrivateMessage{fc.group_id, fc.epoch, type, fc.authenticated_data, std::move(*encrypted_sender_data),
                        std::move(*ciphertext)};
}

std::expected<MlsMessageBody, InternalLibraryError> frame_handshake_content(const AuthenticatedContent& content,
                                                                           Ciphersuite suite,
                                                                           MessageSecrets& secrets, bool ciphertext,
                                                                           std::uint32_t padding_size) {
  // The public path takes the secrets as const, so only the sealed path advances a ratchet and
  // leaves changed secrets to store.
  if (!ciphertext) {
    GK_TRY(m, make_public_message(content, suite, secrets));
    return MlsMessageBody(std::move(m));
  }
  auto m = encrypt_private_message(content, suite, secrets, padding_size);
  if (!m) return std::unexpected(InternalLibraryError::custom("Malformed plaintext"));
  return MlsMessageBody(std::move(*m));
}

std::expected<OpenedPrivateMessage, OpenMessageError> open_private_message(const PrivateMessage& message,
                                                                          Ciphersuite suite, MessageSecrets& secrets,
                                                                          const SenderRatchetConfiguration& config) {
  using E = OpenMessageError;
  auto sd_key = sender_data_key(suite, secrets.sender_data_secret, message.ciphertext);
  if (!sd_key) return std::unexpected(E::wrap(E::Internal, InternalLibraryError::crypto_error(sd_key.error())));
  auto sd_aad = encode_sender_data_aad(message.group_id, message.epoch, message.content_type);
  if (!sd_aad) return std::unexpected(E::of(E::MalformedContent));
  auto sender_data = aead_open(sd_key->key, sd_key->nonce, *sd_aad, message.encrypted_sender_data);
  if (!sender_data) return std::unexpected(E::of(E::AeadError));
  // The fixed offsets below, up to sd[11], depend on this exact length.
  if (sender_data->size() != kSenderDataLength) return std::unexpected(E::of(E::MalformedContent));
  const auto& sd = *sender_data;
  // Each high byte is widened to 32 bits before its shift; as a plain int, a byte of 0x80 or more
  // shifted by 24 would not fit. Bytes 00 00 01 02 read back as 258.
  const LeafNodeIndex leaf = (std::uint32_t{sd[0]} << 24) | (std::uint32_t{sd[1]} << 16) | (std::uint32_t{sd[2]} << 8) | sd[3];
  const std::uint32_t generation = (std::uint32_t{sd[4]} << 24) | (std::uint32_t{sd[5]} << 16) | (std::uint32_t{sd[6]} << 8) | sd[7];
  // Returns before any ratchet is asked for a key. The body is an empty ApplicationData even when
  // the message type is a handshake one, and the auth data is empty too, so callers must look at
  // `own_message` before they use the content.
  if (leaf == secrets.secret_tree.own_index()) {
    AuthenticatedContent own{WireFormat::PrivateMessage,
                             FramedContent{message.group_id, message.epoch, Sender::member(leaf),
                                           message.authenticated_data, ApplicationData{}},
                             {}};
    return OpenedPrivateMessage{std::move(own), {leaf, ratchet_kind(message.content_type), generation, false}, true};
  }

  // The key is only prepared here. Because the update is returned and not applied, a message that
  // fails to open below does not use up the sender's key for that generation.
  auto prepared = secrets.secret_tree.prepare_decryption_secret(suite, leaf, ratchet_kind(message.content_type), generation, config);
  if (!prepared) return std::unexpected(E::wrap(E::RatchetSecret, prepared.error()));
  AeadNonce nonce = prepared->key_material.nonce;
  for (std::size_t i = 0; i < 4; ++i) nonce[i] ^= sd[8 + i];
  auto aad = encode_content_aad(message.group_id, message.epoch, message.content_type, message.authenticated_data);
  if (!aad) return std::unexpected(E::of(E::MalformedContent));
  auto plaintext = aead_open(prepared->key_material.key, nonce, *aad, message.ciphertext);
  if (!plaintext) return std::unexpected(E::of(E::AeadError));
  const Secret plain = Secret::adopt(std::move(*plaintext));

  // The reads follow the order in which the sealing side wrote: body, auth data, padding. The
  // content type comes from the clear part of the message, which the associated data has already
  // authenticated.
  Reader r(plain.view());
  auto body = read_content_body(r, message.content_type);
  if (!body) return std::unexpected(E::of(E::MalformedContent));
  auto auth = read_auth_data(r, message.content_type);
  if (!auth) return std::unexpected(E::of(E::MalformedContent));
  // Whatever follows is padding, which must be all zeros.
  auto rest = r.raw(r.remaining());
  // Exactly the remaining bytes were requested, so `rest` holds a value, and it is empty when
  // there was no padding. A nonzero byte rejects the whole message.
  for (std::uint8_t b : *rest)
    if (b != 0) return std::unexpected(E::of(E::MalformedContent));
  AuthenticatedContent content{WireFormat::PrivateMessage,
                               FramedContent{message.group_id, message.epoch, Sender::member(leaf),
                                             message.authenticated_data, std::move(*body)},
                               std::move(*auth)};
  return OpenedPrivateMessage{std::move(content), std::move(prepared->update)};
}

std::expected<void, MessageCheckError> check_sender_and_content(WireFormat wire_format, const FramedContent& content,
                                                                const FramedContentAuthData& auth,
                                                                std::uint32_t tree_size,
                                                                const std::vector<LeafNodeIndex>* past_epoch_members) {
  using E = MessageCheckError;
  if (content.sender.type == SenderType::Member) {
    // The member list of a past epoch is optional and can only admit a sender. A leaf missing from
    // it still gets the tree check below.
    bool known = past_epoch_members && std::find(past_epoch_members->begin(), past_epoch_members->end(),
                                                 content.sender.index) != past_epoch_members->end();
    if (!known) {
      // Rounds the tree size up to a full binary tree of 1, 3, 7, 15 and so on nodes, where leaf i
      // sits at node 2 * i. For a size of 5 the width becomes 7, so leaf 3 at node 6 is known and
      // leaf 4 at node 8 is not. The 64-bit arithmetic keeps the doubling of a large index from
      // wrapping. This tests position only, not whether the leaf is blank.
      std::uint64_t width = 1;
      while (width < tree_size) width = 2 * width + 1;
      known = 2 * std::uint64_t{content.sender.index} < width;
    }
    if (!known) return std::unexpected(E::of(E::UnknownSender));
  }
  switch (content.content_type()) {
    case ContentType::Application:
      if (wire_format == WireFormat::PublicMessage) return std::unexpected(E::of(E::UnencryptedApplicationMessage));
      if (content.sender.type != SenderType::Member) return std::unexpected(E::of(E::NonMemberApplicationMessage));
      return {};
    case ContentType::Commit:
      if (!auth.confirmation_tag) return std::unexpected(E::of(E::MissingConfirmationTag));
      return {};
    case ContentType::Proposal:
      return {};
  }
  // Reached only by a content type outside the three cases above.
  return {};
}

std::expected<void, MessageCheckError> check_opened_content(WireFormat wire_format, const AuthenticatedContent& content) {
  using E = MessageCheckError;
  const auto type = content.content.content_type();
  if (type == ContentType::Application) {
    if (wire_format == WireFormat::PublicMessage) return std::unexpected(E::of(E::UnencryptedApplicationMessage));
    // A non-member sender counts as an internal error here, whereas check_sender_and_content
    // reports it as NonMemberApplicationMessage.
    if (content.content.sender.type != SenderType::Member)
      return std::unexpected(E::wrap(E::Internal, InternalLibraryError::custom("Expected sender to be member.")));
  }
  // Proposals and application messages need no confirmation tag, so only a commit can fail here.
  if (type == ContentType::Commit && !content.auth.confirmation_tag)
    return std::unexpected(E::of(E::MissingConfirmationTag));
  return {};
}

}  // namespace grovekit
