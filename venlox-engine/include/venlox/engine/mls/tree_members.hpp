#pragma once
// Who is in a group, seen three ways (the devices the delivery service lists, the devices
// holding key packages, the leaves of the ratchet tree), each as (user id, device id)
// pairs; the set operations the membership passes share; and the walk that lists a ratchet
// tree's leaves as user, device and signature key for the leaf certification check.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/tree_node.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"

namespace venlox::engine::mls {

using core::DevicePair;

// Hashes both texts in order, user id first.
struct DevicePairHash {
  std::size_t operator()(const DevicePair& pair) const;
};
struct DevicePairRefHash {
  std::size_t operator()(const std::reference_wrapper<const DevicePair>& pair) const {
    return DevicePairHash{}(pair.get());
  }
};
struct DevicePairRefEqual {
  bool operator()(const std::reference_wrapper<const DevicePair>& a,
                  const std::reference_wrapper<const DevicePair>& b) const {
    return a.get() == b.get();
  }
};

using PairSet = std::unordered_set<DevicePair, DevicePairHash>;
// Pairs held elsewhere, which outlive the set.
using PairRefSet = std::unordered_set<std::reference_wrapper<const DevicePair>, DevicePairRefHash, DevicePairRefEqual>;
using UserIdSet = std::unordered_set<std::string>;

bool pair_set_contains(const PairSet& set, const DevicePair& pair);
bool pair_list_contains(const std::vector<DevicePair>& list, const DevicePair& pair);
void pair_set_insert_all(PairRefSet& set, const std::vector<DevicePair>& list);
// True when some pair of `set` whose user is in `users` is missing from `list`.
bool pairs_of_users_missing_from(const std::vector<DevicePair>& list, const UserIdSet& users, const PairSet& set);
// The pairs of `first` that `reference` holds, and the pairs of `second` whose user is in
// `users` and that `reference` holds.
PairSet known_pairs_union(const std::vector<DevicePair>& first, const std::vector<DevicePair>& second,
                          const UserIdSet& users, const PairSet& reference);

// A credential identity is "<user id>:<device id>", read as UTF-8 with invalid sequences
// replaced. The user id is the text before the first ":" (all of it without one).
std::string credential_user_id(grovekit::ByteView identity);
// The text after the first ":" (possibly empty); none without a ":".
std::optional<std::string> credential_device_id(grovekit::ByteView identity);

struct TreeMemberIdentity {
  std::string user_id;
  std::string device_id;  // empty when the identity holds no ":"
  grovekit::Bytes signature_key;
  std::uint16_t signature_scheme = 0;
  friend bool operator==(const TreeMemberIdentity&, const TreeMemberIdentity&) = default;
};

// Every leaf of the tree's node list in node order, with the scheme the caller names
// (the group's cipher suite's). Parent and blank nodes yield nothing.
std::vector<TreeMemberIdentity> tree_member_identities(const grovekit::NodeVector& nodes,
                                                       std::uint16_t signature_scheme);

}  // namespace venlox::engine::mls
