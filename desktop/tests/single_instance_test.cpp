/*
 * Checks that one program instance per executable, user and data directory holds a guard, and that
 * later launches hand it their arguments over a Unix socket. The key made from those three values
 * names the socket, so tests sharing a runtime folder and data directory meet at the same
 * instance. The tests use real sockets, threads and file modes in scratch folders. The last two
 * change process-wide environment variables that the runtime folder lookup reads, and unset them
 * at their end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "venlox/desktop/single_instance.hpp"
#include "owned_thread.hpp"
#include "scratch_dir.hpp"

using namespace venlox::desktop;
namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& name) { return venlox::testing::scratch_dir("si", name); }

// The executable and user are the same in each environment, so two launches from one runtime
// folder count as the same instance unless `data` differs.
InstanceEnvironment env_in(const fs::path& runtime, const std::string& data = "/data") {
  InstanceEnvironment env;
  env.executable = "/opt/venlox/venlox";
  env.uid = ::getuid();
  env.data_dir = data;
  env.runtime_dir = runtime;
  return env;
}

// Uses lstat, so a link reports its own mode and not its target's. A failed lstat leaves the
// zeroed struct, and the result 0 then fails the 0600 and 0700 comparisons.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(InstanceKey, DependsOnExecutableUserAndDataDir) {
  const std::string base = instance_key("/opt/v", 1000, "/home/u/.local/share/venlox");
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base, instance_key("/opt/v", 1000, "/home/u/.local/share/venlox"));
  EXPECT_NE(base, instance_key("/opt/w", 1000, "/home/u/.local/share/venlox"));
  EXPECT_NE(base, instance_key("/opt/v", 1001, "/home/u/.local/share/venlox"));
  EXPECT_NE(base, instance_key("/opt/v", 1000, "/tmp/other"));
  for (char c : base) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(LaunchPayload, SplitsAtZeroBytesKeepingEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_launch_payload(""), V{});
  // The explicit length 4 is needed: built from the bare literal, the string would end at the
  // first zero byte and hold only "a".
  EXPECT_EQ(split_launch_payload(std::string("a\0\0b", 4)), (V{"a", "", "b"}));
  EXPECT_EQ(split_launch_payload(std::string("a\0", 2)), (V{"a", ""}));
  // The byte 0xFF never occurs in valid UTF-8; the expected piece is the replacement character
  // U+FFFD in its three-byte encoding.
  EXPECT_EQ(split_launch_payload("\xff"), (V{"\xEF\xBF\xBD"}));
}

TEST(SingleInstance, AcceptFailuresRetryPauseOrStop) {
  // Retry covers errors of a single call or connection, Pause shortages of descriptors or memory
  // that an immediate retry would probably meet again, and Stop errors of the listening socket
  // itself, which repeating cannot cure.
  const std::pair<int, AcceptFailure> cases[] = {
      {EINTR, AcceptFailure::Retry},  {ECONNABORTED, AcceptFailure::Retry}, {EMFILE, AcceptFailure::Pause},
      {ENFILE, AcceptFailure::Pause}, {ENOMEM, AcceptFailure::Pause},       {EBADF, AcceptFailure::Stop},
      {EINVAL, AcceptFailure::Stop},  {ENOTSOCK, AcceptFailure::Stop},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(after_accept_failure(error), expected) << error;
}

TEST(SingleInstance, LaterLaunchHandsItsArgumentsToTheFirst) {
  const fs::path runtime = scratch("handover");
  auto first = acquire_single_instance(env_in(runtime), {});
  // Points into `first`, so it is valid only while `first` lives and keeps this alternative.
  auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&first);
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(mode_of((*guard)->socket_path), 0600u);
  auto receiver = (*guard)->take_receiver();
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ((*guard)->take_receiver(), nullptr);  // taken once

  // Both launches run in this process while `first` is still held, so the guard has to exclude a
  // second holder within one process too.
  auto second = acquire_single_instance(env_in(runtime), {"venlox://join/example.org#abc", "", "b"});
  EXPECT_TRUE(std::holds_alternative<Forwarded>(second));
  auto got = receiver->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"venlox://join/example.org#abc", "", "b"}));

  auto third = acquire_single_instance(env_in(runtime), {});
  EXPECT_TRUE(std::holds_alternative<Forwarded>(third));
  // A launch without arguments still arrives, as an empty list; an empty optional would not
  // compare equal to it.
  EXPECT_EQ(receiver->receive(), std::vector<std::string>{});

  // Another data directory is another instance.
  auto other = acquire_single_instance(env_in(runtime, "/elsewhere"), {});
  EXPECT_NE(std::get_if<std::unique_ptr<InstanceGuard>>(&other), nullptr);

  // Release ends the instance but keeps the guard object, so its socket path can still be read
  // below and a new launch can succeed before `first` is destroyed.
  release_instance_guard(**guard);
  EXPECT_FALSE(fs::exists((*guard)->socket_path));
  // The lock is free again: the next launch becomes the first instance.
  auto again = acquire_single_instance(env_in(runtime), {});
  EXPECT_NE(std::get_if<std::unique_ptr<InstanceGuard>>(&again), nullptr);
}

// The guard owns its listener: letting the guard go ends the thread, whether it waits for a
// launch or for the bytes of one that connected and says nothing, and a release does the same.
TEST(SingleInstance, TheListenerEndsWithItsGuard) {
  const fs::path runtime = scratch("listener-owned");
  // Threads are counted by name, so one left by an earlier test would spoil the counts below.
  ASSERT_EQ(venlox::testing::threads_named("venlox-instance"), 0);
  {
    auto first = acquire_single_instance(env_in(runtime), {});
    ASSERT_NE(std::get_if<std::unique_ptr<InstanceGuard>>(&first), nullptr);
    // The thread takes its name as it starts.
    EXPECT_TRUE(venlox::testing::wait_until([] { return venlox::testing::threads_named("venlox-instance") == 1; }));
  }
  // Checked without waiting: the guard's destructor must not return before the thread has ended.
  EXPECT_EQ(venlox::testing::threads_named("venlox-instance"), 0) << "waiting for a launch";

  auto first = acquire_single_instance(env_in(runtime), {});
  auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&first);
  ASSERT_NE(guard, nullptr);
  // A launch that connects and sends nothing holds the listener in its read.
  venlox::core::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the array into a zeroed struct keeps the terminating zero.
  std::strncpy(addr.sun_path, (*guard)->socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // `silent` stays open across this call, so the listener cannot be freed by the peer closing; the
  // release itself has to end it.
  release_instance_guard(**guard);
  EXPECT_EQ(venlox::testing::threads_named("venlox-instance"), 0) << "with a silent launch connected";
  EXPECT_FALSE(fs::exists((*guard)->socket_path));
}

TEST(SingleInstance, AStaleSocketFileIsReplaced) {
  const fs::path runtime = scratch("stale");
  const auto env = env_in(runtime);
  // Built from the same values the launch uses, so the leftover file lies exactly where the socket
  // has to go. Binding a Unix socket to an existing name fails, hence the need to replace it.
  const fs::path sock = instance_socket_path(runtime, instance_key(*env.executable, env.uid, env.data_dir));
  std::ofstream(sock) << "left behind";
  auto first = acquire_single_instance(env, {});
  ASSERT_NE(std::get_if<std::unique_ptr<InstanceGuard>>(&first), nullptr);
  auto receiver = std::get<std::unique_ptr<InstanceGuard>>(first)->take_receiver();
  auto second = acquire_single_instance(env, {"x"});
  EXPECT_TRUE(std::holds_alternative<Forwarded>(second));
  EXPECT_EQ(receiver->receive(), std::vector<std::string>{"x"});
}

TEST(SingleInstance, UnknownExecutableRunsWithoutGuard) {
  auto env = env_in(scratch("noexe"));
  env.executable.reset();
  EXPECT_TRUE(std::holds_alternative<NoGuard>(acquire_single_instance(env, {})));
}

TEST(SingleInstance, LongRuntimeFolderPutsTheSocketInThePrivateFolderBelowTmp) {
  // The folder alone is 121 characters, more than the 108 bytes Linux gives a Unix socket address
  // for its path.
  const fs::path long_dir = fs::path("/") / std::string(120, 'r');
  const auto p = instance_socket_path(long_dir, std::string(32, 'a'));
  EXPECT_EQ(p.parent_path(), fs::path("/tmp") / ("venlox-" + std::to_string(::getuid())));
  struct stat st{};
  ASSERT_EQ(::lstat(p.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 0077 selects the group and other bits: 0700 gives 0, while 0755 would give 055.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const auto short_p = instance_socket_path("/run/user/1000", std::string(32, 'a'));
  EXPECT_EQ(short_p.parent_path(), fs::path("/run/user/1000"));
}

TEST(RuntimeDir, FallsBackToAPrivateFolderAndRefusesAnOpenOne) {
  const fs::path tmp = scratch("rtdir");
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const unsigned uid = ::getuid();
  auto dir = instance_runtime_dir(uid);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / ("venlox-" + std::to_string(uid)));
  EXPECT_EQ(mode_of(*dir), 0700u);

  fs::permissions(*dir, fs::perms::all, fs::perm_options::replace);  // someone widened it
  // A widened folder yields no path at all; its mode is not narrowed for reuse.
  EXPECT_FALSE(instance_runtime_dir(uid));

  fs::remove_all(*dir);
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "target", *dir);  // a planted link is not followed
  EXPECT_FALSE(instance_runtime_dir(uid));

  fs::remove(*dir);
  const fs::path xdg = tmp / "xdg";
  fs::create_directory(xdg);
  // Sets 0700 explicitly, since the mode from create_directory depends on the umask.
  fs::permissions(xdg, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  EXPECT_EQ(instance_runtime_dir(uid), xdg);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("TMPDIR");
}

// A runtime folder that another user owns, or that others may write into, would let them
// listen on the socket and take the join links of later launches: the private fallback
// below TMPDIR is used instead.
TEST(RuntimeDir, AnXdgFolderOfAnotherUserOrOpenToOthersIsNotUsed) {
  const fs::path tmp = scratch("rtdir-xdg");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const unsigned uid = ::getuid();
  const fs::path fallback = tmp / ("venlox-" + std::to_string(uid));
  const fs::path xdg = tmp / "xdg";
  fs::create_directory(xdg);
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);

  // The owner keeps full access in each case, so only the extra bits differ: 0730, 0703 and 0777.
  const std::pair<fs::perms, const char*> open_modes[] = {
      {fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec, "group-writable"},
      {fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, "world-writable"},
      {fs::perms::all, "open to all"},
  };
  for (const auto& [mode, what] : open_modes) {
    fs::permissions(xdg, mode, fs::perm_options::replace);
    EXPECT_EQ(instance_runtime_dir(uid), fallback) << what;
  }

  // With the mode narrowed the folder is accepted again, so a refusal after the chown below can
  // only come from the owner.
  fs::permissions(xdg, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(instance_runtime_dir(uid), xdg);
  // Any uid but the caller's will do: 1000 gives 1001, and root gives 65534.
  const unsigned other = uid == 0 ? 65534 : uid + 1;
  const bool chowned = ::chown(xdg.c_str(), other, static_cast<gid_t>(-1)) == 0;
  // Saved at once, because later calls may overwrite errno before the skip message uses it.
  const int chown_error = errno;
  if (chowned) { EXPECT_EQ(instance_runtime_dir(uid), fallback) << "owned by uid " << other; }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("TMPDIR");
  // GTEST_SKIP returns from the test, so it comes after the variables are unset.
  if (!chowned) GTEST_SKIP() << "giving the folder to another user needs root: " << std::strerror(chown_error);
}
