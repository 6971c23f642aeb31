/*
 * Turns tree leaves into member keys and finds who joined by comparing two sets of them. The user
 * and device ids are cut from the credential identity at its first colon, and the leaf index and
 * signature key complete the key. members_added_since builds the set for the later leaves and
 * keeps what the earlier set lacks.
 */
#include "member_set.hpp"

#include <string_view>

#include "keyed_hash.hpp"
#include "venlox/text/utf8.hpp"

namespace grovekit {

namespace {

// Drawn once per process.
const venlox::crypto::ShortHashKey& process_hash_keys() {
  // GroupMemberKeyHash holds no keys of its own, so sharing these lets equal members hash alike in
  // every set.
  static const venlox::crypto::ShortHashKey keys = venlox::crypto::random_short_hash_key();
  return keys;
}

void append_u64(Bytes& out, std::uint64_t x) {
  // Lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// Each field is prefixed with its length so that ("ab","c") and ("a","bc") differ.
void append_field(Bytes& out, std::string_view s) {
  append_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

std::string_view identity_of(const Credential& credential) {
  const auto& bytes = credential.serialized_credential_content;
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::size_t GroupMemberKeyHash::operator()(const GroupMemberKey& key) const noexcept {
  Bytes fields;
  // The leaf index and three length prefixes take 8 bytes each, 32 in all, so the buffer does not
  // grow while it is filled.
  fields.reserve(40 + key.user_id.size() + key.device_id.size() + key.signature_key.size());
  append_u64(fields, key.leaf_index);
  append_field(fields, key.user_id);
  append_field(fields, key.device_id);
  append_field(fields, {reinterpret_cast<const char*>(key.signature_key.data()), key.signature_key.size()});
  return static_cast<std::size_t>(venlox::crypto::short_hash(process_hash_keys(), fields));
}

std::string credential_user_id(const Credential& credential) {
  const std::string_view identity = identity_of(credential);
  return venlox::text::utf8_lossy(identity.substr(0, identity.find(':')));
}

std::string credential_device_id(const Credential& credential) {
  const std::string_view identity = identity_of(credential);
  const auto colon = identity.find(':');
  // Needed because npos + 1 wraps to 0, which would return the whole identity as the device. With
  // "u:d:x" the user is "u" and the device "d:x".
  if (colon == std::string_view::npos) return {};
  return venlox::text::utf8_lossy(identity.substr(colon + 1));
}

GroupMemberKey group_member_key(LeafNodeIndex index, const LeafNode& leaf) {
  const Credential& credential = leaf.payload.credential;
  return {credential_user_id(credential), credential_device_id(credential), index, leaf.payload.signature_key};
}

GroupMemberSet member_set_of_leaves(const std::vector<TreeSyncLeafNode>& leaves) {
  GroupMemberSet set;
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (leaves[i]) set.insert(group_member_key(static_cast<LeafNodeIndex>(i), *leaves[i]));
  return set;
}

// Whole keys are compared, so a known user and device counts as added when its leaf index or
// signature key has changed.
std::vector<AddedMember> members_added_since(const GroupMemberSet& before, const std::vector<TreeSyncLeafNode>& after,
                                             SignatureScheme scheme) {
  std::vector<AddedMember> added;
  for (const GroupMemberKey& key : member_set_of_leaves(after))
    if (!before.contains(key)) added.push_back({key.user_id, key.device_id, key.signature_key, scheme});
  return added;
}

bool member_set_contains(const GroupMemberSet& set, const GroupMemberKey& key) { return set.contains(key); }

}  // namespace grovekit
