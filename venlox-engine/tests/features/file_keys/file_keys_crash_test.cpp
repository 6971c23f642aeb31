// A device that dies between the commit removing a member and the rotation of the file key
// ring: a second process of alice's device commits carol's removal and stops at the crash
// point right after recording the rotation as owed. The owed mark survives in the database,
// and the next upkeep rotates the ring exactly once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_keys_members_fixture.hpp"

namespace venlox::engine::testing {
namespace {

constexpr int kCrashExit = 86;

class file_keys_crash : public FileKeysMembersTest {
 protected:
  [[noreturn]] void remove_carol_in_child(const std::string& api_url, const core::net::CertificatePin& pin) {
    ::setenv("VENLOX_CRASH_AT", "file_key_rotation:1", 1);
    auto child = open_child_device(ChildDeviceSpec{.dir = dir_,
                                                   .user = kMlsUser,
                                                   .device = kMlsDevice,
                                                   .account_seed = kMlsAccountSeed,
                                                   .lock_file = dir_ / "child-state.lock"},
                                   api_url, pin);
    auto removed = child->wait(mls::reconcile_with_retry(child->state(), kThreeConversation, kMlsUser));
    ::_exit(removed ? 0 : 4);
  }
};

TEST_F(file_keys_crash, AnOwedRotationCutShortByACrashIsDoneOnceByTheNextUpkeep) {
#ifndef VENLOX_TEST_HOOKS
  GTEST_SKIP() << "built without VENLOX_TEST_HOOKS: the child cannot stop at its crash point";
#endif
  all_three_joined();
  if (HasFatalFailure()) return;
  const std::uint64_t epoch_before = epoch_of(state());
  take_carol_off_the_roster();

  const std::string api_url = testbed_.https_url("");
  const auto pin = testbed_.pin();
  const pid_t child = ::fork();
  if (child == 0) remove_carol_in_child(api_url, pin);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashExit)
      << "status " << status << " (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n"
      << log_text();

  // The removal is committed and the rotation owed at the epoch after it; no key was added.
  const std::uint64_t epoch_after = epoch_of(state());
  EXPECT_EQ(epoch_after, epoch_before + 1);
  auto row = cached(handle());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rotation_owed, (core::GroupPosition{0, epoch_after}));
  EXPECT_EQ(row->keyring.size(), 48u);
  EXPECT_EQ(taken_writes("rotate"), 0u);
  EXPECT_EQ(stored_keystate()->keystate.key_version, 1);

  run(file_keys::file_key_upkeep(handle(), kThreeConversation));
  EXPECT_EQ(taken_writes("rotate"), 1u);
  auto keystate = stored_keystate();
  ASSERT_TRUE(keystate);
  EXPECT_EQ(keystate->keystate.key_version, 2);
  EXPECT_EQ(keystate->keystate.epoch, static_cast<std::int64_t>(epoch_after));
  row = cached(handle());
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->rotation_owed);
  EXPECT_EQ(row->keyring.size(), 96u);

  // Nothing is owed any more: a second upkeep adds no key.
  run(file_keys::file_key_upkeep(handle(), kThreeConversation));
  EXPECT_EQ(taken_writes("rotate"), 1u);
  EXPECT_EQ(stored_keystate()->keystate.key_version, 2);
}

}  // namespace
}  // namespace venlox::engine::testing
