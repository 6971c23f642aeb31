#pragma once
// Committing and delivering commits among test clients, with the failures reported.
#include <gtest/gtest.h>

#include "group_clients.hpp"

namespace grovekit::testing {

// Builds, stages and returns the commit; the committer's group holds it as pending.
inline StagedCommitMessages commit_and_stage(Client& committer, CommitOptions options) {
  auto psks = load_commit_psks(*committer.group, committer.storage, options).value();
  auto built = build_commit(*committer.group, options, std::move(psks), committer.signer);
  EXPECT_TRUE(built) << built.error().message();
  auto staged = stage_commit(*committer.group, committer.storage, std::move(*built));
  EXPECT_TRUE(staged) << staged.error().message();
  return std::move(*staged);
}

// Every other member with a group stages the commit and merges it; the committer merges its own.
inline void deliver(Client& committer, std::vector<Client*> others, const StagedCommitMessages& messages) {
  for (Client* c : others) {
    if (c == &committer || !c->group || !c->group->is_active()) continue;
    auto staged = stage_received_commit(*c->group, c->storage, messages.commit);
    ASSERT_TRUE(staged) << staged.error().message();
    auto merged = merge_commit_into_group(*c->group, c->storage, std::move(*staged));
    ASSERT_TRUE(merged) << merged.error().message();
  }
  auto merged = merge_own_commit(*committer.group, committer.storage);
  ASSERT_TRUE(merged) << merged.error().message();
}

}  // namespace grovekit::testing
