#pragma once
// Joining a group from a welcome another member sent when it added this device.
#include "grovekit/incoming.hpp"

namespace grovekit {

// `ratchet_tree` is the tree handed over beside the welcome; without it the GroupInfo
// must carry the tree in its extension. `skip_lifetime` leaves the lifetimes of the tree's
// key-package leaves unchecked; devices always check them (archived test material may not).
std::expected<MlsGroup, IncomingError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                         const KeyPackageBundle& bundle,
                                                         const MlsGroupJoinConfig& join_config,
                                                         std::optional<NodeVector> ratchet_tree = std::nullopt,
                                                         bool skip_lifetime = false);

}  // namespace grovekit
