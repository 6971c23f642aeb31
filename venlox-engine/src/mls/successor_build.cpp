/*
 * Translates between the migration's plain values and the group-creation records: packages go in
 * as claimed key packages, create_group_with_members does the building, and its commit, GroupInfo
 * and Welcomes come out as a SuccessorCommit.
 */
#include "successor_build.hpp"

#include "venlox/engine/mls/group_creation.hpp"

namespace venlox::engine::mls {

core::CoreResult<std::optional<SuccessorCommit>> build_successor(core::db::Connection& db, core::SignerCache& signers,
                                                                 const std::string& conversation_id,
                                                                 std::int64_t generation, const DevicePair& creator,
                                                                 const std::vector<SuccessorPackage>& packages,
                                                                 const UserIdSet& members, const PairSet& registered,
                                                                 const IdentityDirectory& identities) {
  std::vector<ClaimedKeyPackage> claimed;
  claimed.reserve(packages.size());
  // The key package is copied, as the caller's list is const.
  for (const auto& p : packages) claimed.push_back(ClaimedKeyPackage{p.device.user_id, p.device.device_id, p.key_package});
  auto created = create_group_with_members(db, signers, conversation_id, generation,
                                           ActingDevice{creator.user_id, creator.device_id}, claimed, members,
                                           registered, identities);
  if (!created) return std::unexpected(std::move(created.error()));
  // An empty optional inside a successful result means nothing was built; the line before has
  // already returned real errors.
  if (!*created) return std::optional<SuccessorCommit>();
  // Has to run before the loop below, which moves the user and device ids out of these same
  // Welcomes.
  auto [users, devices] = welcome_recipient_lists((*created)->welcomes);
  SuccessorCommit out{.commit = std::move((*created)->commit),
                      .group_info = std::move((*created)->group_info),
                      .welcomes = {},
                      .added_user_ids = std::move(users),
                      .added_device_ids = std::move(devices)};
  // The Welcomes are moved one by one because the two sides use different record types.
  for (auto& w : (*created)->welcomes) {
    out.welcomes.push_back(SuccessorWelcome{std::move(w.user_id), std::move(w.device_id), std::move(w.welcome)});
  }
  return std::optional<SuccessorCommit>(std::move(out));
}

}  // namespace venlox::engine::mls
