#pragma once
// The wire layouts of group information, group secrets and welcomes, and the joiner's
// opening of a welcome's two sealed parts.
#include <optional>
#include <vector>

#include "grovekit/group_context.hpp"

namespace grovekit {

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  LeafNodeIndex signer = 0;
  Bytes signature;
  // The encoded GroupInfoTBS as it was signed; written verbatim when present.
  std::optional<Bytes> tbs_bytes;
};
void write_group_info_tbs(Writer& w, const GroupInfo& gi);
void write_group_info(Writer& w, const GroupInfo& gi);
CodecResult<GroupInfo> read_group_info(Reader& r);

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
};
void write_group_secrets(Writer& w, const GroupSecrets& gs);
CodecResult<GroupSecrets> read_group_secrets(Reader& r);

struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
};
struct Welcome {
  Ciphersuite cipher_suite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};
void write_welcome(Writer& w, const Welcome& wl);
CodecResult<Welcome> read_welcome(Reader& r);

// Why a sealed part of a welcome could not be opened: the ciphertext did not open, or
// the plaintext is not exactly one well-formed value.
struct WelcomeDecryptError : ErrorOf<WelcomeDecryptError, std::uint8_t> {
  enum : std::uint8_t { DecryptionFailed = 1, Malformed };
  static std::string_view text(std::uint8_t k);
};

// The group secrets as a joiner holds them: the two secrets wipe themselves on release.
struct JoinerGroupSecrets {
  Secret joiner_secret;
  std::optional<Secret> path_secret;
  std::vector<PreSharedKeyId> psks;
};

// DecryptWithLabel(init key, "Welcome", encrypted GroupInfo, ciphertext), then the
// plaintext as GroupSecrets with nothing left over.
std::expected<JoinerGroupSecrets, WelcomeDecryptError> decrypt_group_secrets(const Secret& private_init_key,
                                                                            const HpkeCiphertext& ciphertext,
                                                                            ByteView encrypted_group_info,
                                                                            Ciphersuite suite);

// Opens the GroupInfo under the welcome key and nonce (empty additional data) and decodes
// it with nothing left over. Its signature is not checked here.
std::expected<GroupInfo, WelcomeDecryptError> decrypt_group_info(const AeadKey& welcome_key, const AeadNonce& welcome_nonce,
                                                                 ByteView encrypted_group_info);

}  // namespace grovekit
