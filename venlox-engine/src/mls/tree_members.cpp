/*
 * Turns the leaves of an MLS ratchet tree into user and device identities and gives set operations
 * for comparing lists of such pairs. A leaf's credential is read as text and split at its first
 * colon, the user before it and the device after it. The set helpers keep no state and work only
 * on what the caller passes in.
 */
#include "venlox/engine/mls/tree_members.hpp"

#include <algorithm>

#include "venlox/text/utf8.hpp"

namespace venlox::engine::mls {

std::size_t DevicePairHash::operator()(const DevicePair& pair) const {
  const std::size_t user = std::hash<std::string>{}(pair.user_id);
  const std::size_t device = std::hash<std::string>{}(pair.device_id);
  // The shifts of the user hash make the mix depend on order, so a pair with its user and device
  // swapped does not simply cancel to the same value, as a plain XOR would.
  return user ^ (device + 0x9e3779b97f4a7c15ULL + (user << 6) + (user >> 2));
}

bool pair_set_contains(const PairSet& set, const DevicePair& pair) { return set.contains(pair); }

bool pair_list_contains(const std::vector<DevicePair>& list, const DevicePair& pair) {
  return std::find(list.begin(), list.end(), pair) != list.end();
}

// The set stores references, not copies, so the list must outlive the set and must not be resized
// while the set is in use.
void pair_set_insert_all(PairRefSet& set, const std::vector<DevicePair>& list) {
  for (const auto& pair : list) set.insert(std::cref(pair));
}

// The search runs over the set, not the list: true means some pair in the set belongs to one of
// the users and is absent from the list. An empty set gives false.
bool pairs_of_users_missing_from(const std::vector<DevicePair>& list, const UserIdSet& users, const PairSet& set) {
  return std::any_of(set.begin(), set.end(), [&](const DevicePair& pair) {
    return users.contains(pair.user_id) && !pair_list_contains(list, pair);
  });
}

// Pairs from both lists must be in the reference, but only those of the second are also limited to
// the given users. A pair found in both lists appears once in the result.
PairSet known_pairs_union(const std::vector<DevicePair>& first, const std::vector<DevicePair>& second,
                          const UserIdSet& users, const PairSet& reference) {
  PairSet out;
  for (const auto& pair : first) {
    if (reference.contains(pair)) out.insert(pair);
  }
  for (const auto& pair : second) {
    if (users.contains(pair.user_id) && reference.contains(pair)) out.insert(pair);
  }
  return out;
}

std::string credential_user_id(grovekit::ByteView identity) {
  std::string text = text::utf8_lossy(identity);
  const auto colon = text.find(':');
  // With "u1:d1" this leaves "u1"; text without a colon is returned whole as the user id.
  if (colon != std::string::npos) text.resize(colon);
  return text;
}

std::optional<std::string> credential_device_id(grovekit::ByteView identity) {
  const std::string text = text::utf8_lossy(identity);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Only the first colon splits, so "u1:d:2" gives "d:2". A trailing colon gives an empty string,
  // which differs from the nullopt for no colon at all.
  return text.substr(colon + 1);
}

std::vector<TreeMemberIdentity> tree_member_identities(const grovekit::NodeVector& nodes,
                                                       std::uint16_t signature_scheme) {
  std::vector<TreeMemberIdentity> out;
  for (const auto& node : nodes) {
    // Blank nodes and parent nodes are skipped, so a position in the result is not a leaf index in
    // the tree.
    if (!node) continue;
    const auto* leaf = std::get_if<grovekit::LeafNode>(&*node);
    if (!leaf) continue;
    const auto& identity = leaf->payload.credential.serialized_credential_content;
    out.push_back(TreeMemberIdentity{.user_id = credential_user_id(identity),
                                     .device_id = credential_device_id(identity).value_or(std::string()),
                                     .signature_key = leaf->payload.signature_key,
                                     .signature_scheme = signature_scheme});
  }
  return out;
}

}  // namespace venlox::engine::mls
