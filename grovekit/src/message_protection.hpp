#pragma once
// Framing, signing, tagging and sealing of outgoing content, and the opening of a
// PrivateMessage (the receiving side's key and content steps; the checks of a received
// message run on what this returns).
#include <optional>

#include "grovekit/framing.hpp"
#include "grovekit/secret_tree.hpp"
#include "grovekit/signature.hpp"

namespace grovekit {

// Builds FramedContent from the group context and signs its FramedContentTBS.
std::expected<AuthenticatedContent, InternalLibraryError> frame_and_sign_content(
    WireFormat wire_format, Bytes authenticated_data, Sender sender, ContentBody body, const GroupContext& context,
    const Signer& signer);

// MAC(membership key, FramedContentTBS || FramedContentAuthData).
CodecResult<Bytes> compute_membership_tag(Ciphersuite suite, const Secret& membership_key, ByteView tbs,
                                          const FramedContentAuthData& auth);

// A PublicMessage for the content; members' messages carry the membership tag.
std::expected<PublicMessage, InternalLibraryError> make_public_message(const AuthenticatedContent& content,
                                                                       Ciphersuite suite,
                                                                       const MessageSecrets& secrets);
bool verify_membership_tag(const PublicMessage& message, Ciphersuite suite, const MessageSecrets& secrets);

// VerifyWithLabel("FramedContentTBS") of the content's signature.
std::expected<void, SignatureError> verify_content_signature(const AuthenticatedContent& content,
                                                             std::optional<ByteView> serialized_context,
                                                             SignatureScheme scheme, ByteView signature_key);

struct MessageEncryptionError
    : ErrorOf<MessageEncryptionError, std::uint8_t, InternalLibraryError, WireFormatError, RatchetSecretError> {
  enum : std::uint8_t { Internal = 1, WrongWireFormat, RatchetSecret };
  static std::string_view text(std::uint8_t) { return {}; }
};

// Seals the content with the sender's next key; `padding_size` 0 means no padding. The
// caller writes the advanced message secrets through its storage afterwards.
std::expected<PrivateMessage, MessageEncryptionError> encrypt_private_message(const AuthenticatedContent& content,
                                                                             Ciphersuite suite,
                                                                             MessageSecrets& secrets,
                                                                             std::uint32_t padding_size);

// A handshake message by the group's outgoing policy; any sealing failure reads as
// the library error "Malformed plaintext".
std::expected<MlsMessageBody, InternalLibraryError> frame_handshake_content(const AuthenticatedContent& content,
                                                                           Ciphersuite suite,
                                                                           MessageSecrets& secrets, bool ciphertext,
                                                                           std::uint32_t padding_size);

struct OpenedPrivateMessage {
  AuthenticatedContent content;
  PendingRatchetUpdate update;  // to apply once the content passed its checks
  // The sender data names this member's own leaf: nothing past the sender data was
  // opened (our own ratchet cannot decrypt) and `content` carries an empty body.
  bool own_message = false;
};

// Phase one of decryption: sender data, key, content. Changes no ratchet state (apart
// from deriving the sender's ratchets on first use). Stops after the sender data when
// the message is this member's own.
std::expected<OpenedPrivateMessage, OpenMessageError> open_private_message(const PrivateMessage& message,
                                                                          Ciphersuite suite, MessageSecrets& secrets,
                                                                          const SenderRatchetConfiguration& config);

// Checks of received content before and after opening.
std::expected<void, MessageCheckError> check_sender_and_content(WireFormat wire_format, const FramedContent& content,
                                                                const FramedContentAuthData& auth,
                                                                std::uint32_t tree_size,
                                                                const std::vector<LeafNodeIndex>* past_epoch_members);
std::expected<void, MessageCheckError> check_opened_content(WireFormat wire_format, const AuthenticatedContent& content);

}  // namespace grovekit
