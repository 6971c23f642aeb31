#pragma once
// Making a conversation's MLS group on this device: the group alone (the creator as its one
// member, suite 0x0052, stored), or a new generation with every other device whose key
// package was claimed added by its first commit, handing back what must be published.
// Neither talks to the delivery service nor records the generation; the callers hold the
// group lock and the state lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grovekit/commit.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/commit_submission.hpp"
#include "venlox/engine/mls/reconcile_commit.hpp"

namespace venlox::engine::mls {

// What a new generation publishes.
struct GroupCreationCommit {
  std::vector<WelcomeFor> welcomes;  // one per added device, all the same Welcome
  grovekit::Bytes commit;
  std::optional<grovekit::Bytes> group_info;
};

// The creation configuration: the library default with suite 0x0052, the standard sender
// ratchet window and the ratchet-tree extension.
grovekit::GroupCreateConfig group_create_config(std::string_view conversation_id, std::int64_t generation);

// Creates and stores the one-member group at epoch 0 and records its first-join marker. A
// readable group under the same id is replaced; an unreadable one is refused.
core::CoreResult<void> create_mls_group(core::db::Connection& db, core::SignerCache& signers,
                                        std::string_view conversation_id, std::int64_t generation,
                                        std::string_view user_id, std::string_view device_id);

// Creates the group, then stages its first commit adding the claimed devices (or a
// self-update when nobody is added). None: nothing to publish.
core::CoreResult<std::optional<GroupCreationCommit>> create_group_with_members(
    core::db::Connection& db, core::SignerCache& signers, std::string_view conversation_id, std::int64_t generation,
    const ActingDevice& acting, const std::vector<ClaimedKeyPackage>& claimed_key_packages,
    const UserIdSet& member_user_ids, const PairSet& registered_devices, const IdentityDirectory& identity_directory);

// The distinct user ids in order of first appearance, and all device ids, each joined with
// ","; both none for an empty list.
std::pair<std::optional<std::string>, std::optional<std::string>> welcome_recipient_lists(
    const std::vector<WelcomeFor>& welcomes);

// A new conversation's first group, for a caller holding the conversation's group lock:
// creates generation 0, records a rotation at epoch 0 and publishes the GroupInfo. Answers
// whether the GroupInfo reached the service (a failed publication is only logged).
core::asio::awaitable<core::CoreResult<bool>> create_first_group(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id, std::string user_id);

// Tells the session's group-change hooks that the creator made the conversation's first
// group (the features that keep keys beside a group make theirs then; see
// group_change_hooks.hpp).
core::asio::awaitable<void> announce_group_created(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string user_id);

// The group made under the group lock, the publication's outcome only logged, then the
// creation announced.
core::asio::awaitable<core::CoreResult<void>> init_mls_group(std::shared_ptr<core::AppState> state,
                                                             std::string conversation_id, std::string user_id);

}  // namespace venlox::engine::mls
