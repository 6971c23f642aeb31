#pragma once
// Checking another member's commit and computing the next epoch from it, without
// changing the group.
#include "grovekit/incoming.hpp"

namespace grovekit {

// The commit's message was already opened and its signature checked.
std::expected<StagedCommit, IncomingError> stage_commit(const MlsGroup& group, StorageProvider& storage,
                                                        const AuthenticatedContent& content);

}  // namespace grovekit
