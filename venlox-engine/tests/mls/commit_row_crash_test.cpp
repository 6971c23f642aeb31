// A device killed (SIGKILL) while it takes a commit of the log in: opening the commit
// spends its sender's handshake key and merging it moves the epoch, and a second process of
// the same account on the same data directory is killed at its first database commit, then
// (on the next commit of the log) at its second, and so on until a run ends before its
// kill point. Whatever each kill caught, the device takes the commit on the next run, in
// place, without giving its group up for a rejoin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commit_replay_fixture.hpp"

namespace venlox::engine::testing {
namespace {

class CommitRowCrash : public CommitReplayTest {
 protected:
  [[noreturn]] void replay_in_child(const std::string& id, int kill_at, const std::string& api_url,
                                    const core::net::CertificatePin& pin) {
    KillAtCommit killer{.at = kill_at};
    auto child = open_child_device(ChildDeviceSpec{.dir = dir_,
                                                   .user = kMlsUser,
                                                   .device = kMlsDevice,
                                                   .account_seed = kMlsAccountSeed,
                                                   .lock_file = dir_ / "child-state.lock"},
                                   api_url, pin);
    child->on_commit(kill_at_commit, &killer);
    auto replayed = child->wait(mls::replay::process_pending_commits(
        child->state(), mls::ReplayRequest{.conversation_id = id, .user_id = kMlsUser}));
    ::_exit(replayed ? 0 : 4);
  }
};

TEST_F(CommitRowCrash, AKillWhileACommitIsTakenInLeavesItWholeForTheNextRun) {
  grovekit::MlsGroup a = conversation_with_b("conv1");
  ASSERT_EQ(local_group("conv1")->epoch(), 2u);
  const auto own_leaf = local_group("conv1")->own_leaf_index;
  const std::string api_url = testbed_.https_url("");
  const auto pin = testbed_.pin();
  int kills = 0;
  bool ended_before = false;
  // Far more commits than taking one commit writes; a run that is still killed here means
  // the count of its commits grows without end.
  constexpr int kLastKillPoint = 64;
  for (int at = 1; at <= kLastKillPoint && !ended_before; ++at) {
    SCOPED_TRACE("killed at commit " + std::to_string(at));
    member_self_update(a, "conv1");
    const pid_t child = ::fork();
    if (child == 0) replay_in_child("conv1", at, api_url, pin);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ended_before = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(killed || ended_before)
        << "status " << status << " (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n" << log_text();
    if (killed) ++kills;
    ASSERT_TRUE(local_group("conv1")) << "the kill left no group";

    ASSERT_TRUE(replay("conv1"));
    auto b = local_group("conv1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->epoch(), a.epoch());
    EXPECT_EQ(exported(*b), exported(a));
    EXPECT_EQ(b->own_leaf_index, own_leaf) << "the same leaf: no rejoin";
  }
  EXPECT_TRUE(ended_before) << "a run was still killed at commit " << kLastKillPoint;
  EXPECT_GT(kills, 0) << "no kill point was reached";
  EXPECT_FALSE(logged("failed to apply")) << log_text();
  EXPECT_FALSE(logged("external-joining to recover")) << log_text();
}

}  // namespace
}  // namespace venlox::engine::testing
