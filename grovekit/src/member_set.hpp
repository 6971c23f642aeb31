#pragma once
// Who is in a group, as the program's users and devices see it: one key per present
// leaf (user, device, leaf index, signature key), and the members a commit brought in,
// found by comparing the sets from before and after it.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "grovekit/ratchet_tree.hpp"

namespace grovekit {

struct GroupMemberKey {
  std::string user_id;
  std::string device_id;  // empty when the credential names no device
  LeafNodeIndex leaf_index = 0;
  Bytes signature_key;
  friend bool operator==(const GroupMemberKey&, const GroupMemberKey&) = default;
};

// Keyed with random keys drawn once per process, so that a peer who picks identities
// cannot steer members into one bucket.
struct GroupMemberKeyHash {
  std::size_t operator()(const GroupMemberKey& key) const noexcept;
};

using GroupMemberSet = std::unordered_set<GroupMemberKey, GroupMemberKeyHash>;

struct AddedMember {
  std::string user_id;
  std::string device_id;
  Bytes signature_key;
  SignatureScheme signature_scheme = SignatureScheme::ED25519;
  friend bool operator==(const AddedMember&, const AddedMember&) = default;
};

// A credential identity reads "<user id>:<device id>"; without a colon it is the user id alone.
std::string credential_user_id(const Credential& credential);
std::string credential_device_id(const Credential& credential);

GroupMemberKey group_member_key(LeafNodeIndex index, const LeafNode& leaf);

// One key per present leaf; blank leaves are skipped and equal keys collapse.
GroupMemberSet member_set_of_leaves(const std::vector<TreeSyncLeafNode>& leaves);

// The members present in `after` but not in `before`, in the iteration order of the set
// built from `after`; `scheme` is the signature scheme of the group's cipher suite.
std::vector<AddedMember> members_added_since(const GroupMemberSet& before, const std::vector<TreeSyncLeafNode>& after,
                                             SignatureScheme scheme);

bool member_set_contains(const GroupMemberSet& set, const GroupMemberKey& key);

}  // namespace grovekit
