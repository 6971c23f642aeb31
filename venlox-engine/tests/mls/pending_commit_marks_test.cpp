// The pending-commits request remembers, per conversation, the commit-log head it last left
// this device's group at: a conversation whose head has not moved is not fetched again, one
// whose head moved is.
#include "../support/joined_group_fixture.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/engine/mls/pending_commits.hpp"

namespace venlox::engine::testing {
namespace {

using pending_commit_marks = JoinedGroupTest;

TEST_F(pending_commit_marks, AnUnchangedConversationIsNotFetchedTwiceAndAChangedOneIs) {
  const auto state_reads = [&] { return bodies_sent_to(core::kConversationStatePath).size(); };
  const auto pass = [&] {
    auto passed = run(mls::process_pending_commits(handle(), kConversation, kMlsUser));
    ASSERT_TRUE(passed) << passed.error().display();
  };

  pass();
  const auto after_first = state_reads();
  ASSERT_GT(after_first, 0u) << "the first pass reads the conversation's state";
  pass();
  EXPECT_EQ(state_reads(), after_first) << "nothing moved since the first pass";
  EXPECT_EQ(epoch(), 1u);

  ASSERT_EQ(member_commits(), 200u);
  pass();
  const auto after_commit = state_reads();
  EXPECT_GT(after_commit, after_first) << "the member's commit moved the log's head";
  EXPECT_EQ(epoch(), 2u) << "and the pass applied it";
  pass();
  EXPECT_EQ(state_reads(), after_commit);
}

}  // namespace
}  // namespace venlox::engine::testing
