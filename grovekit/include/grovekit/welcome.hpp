#pragma once
// The wire layouts of group information, group secrets and welcomes.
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

}  // namespace grovekit
