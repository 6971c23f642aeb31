/*
 * Checks that is_current_device_revoked answers true only when a revocation names both the
 * signed-in user and this device. The cases share one state in a fresh data directory. The account
 * index and device id are stored before the revocations are marked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shell_fixture.hpp"
#include "venlox/core/accounts_index.hpp"

using namespace venlox;
using namespace venlox::commands::testing;
namespace fs = std::filesystem;

TEST(DeviceCommands, RevokedOnlyForTheSignedInUsersOwnDevice) {
  const fs::path data = fs::path(::testing::TempDir()) / "device-commands";
  fs::remove_all(data);
  fs::create_directories(data);
  ::setenv("VENLOX_DATA_DIR", data.c_str(), 1);
  ShellFixture f;
  ASSERT_TRUE(core::save_accounts_index(f.state->paths(), core::AccountsIndex{.accounts = {}, .last_active_user = "u1"}));

  EXPECT_EQ(f.call("is_current_device_revoked").value, false);  // no device id yet

  auto set_device = f.state->ds().device_id.set(std::string("d1"));
  boost::asio::co_spawn(f.runtime.executor(), std::move(set_device), boost::asio::use_future).get();
  struct Case {
    std::string user, device;
    bool revoked;
  };
  // The matching pair comes last: marked earlier in the shared state, it could turn the two false
  // cases true.
  for (const Case& c : {Case{"u1", "d2", false}, Case{"u2", "d1", false}, Case{"u1", "d1", true}}) {
    core::mark_device_revoked(*f.state, c.user, c.device);
    Answer answer = f.call("is_current_device_revoked");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value, c.revoked) << c.user << " " << c.device;
  }
}
