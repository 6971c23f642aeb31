#pragma once
// The receiving side that group operations need to be exercised end to end: staging a
// commit another member sent (so it can be merged like an own one) and joining a group
// from a welcome. Only member commits and welcome joins are handled here.
#include <string>

#include "grovekit/commit.hpp"
#include "grovekit/key_package.hpp"

namespace grovekit {

struct IncomingError {
  std::string text;
  std::string message() const { return text; }
};

// Opens (private) or checks (public) a commit message of the current epoch and stages it.
std::expected<StagedCommit, IncomingError> stage_received_commit(MlsGroup& group, StorageProvider& storage,
                                                                 const MlsMessage& message);

std::expected<MlsGroup, IncomingError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                         const KeyPackageBundle& bundle,
                                                         const MlsGroupJoinConfig& join_config);

}  // namespace grovekit
