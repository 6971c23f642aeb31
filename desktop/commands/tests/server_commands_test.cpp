// The server, client-policy and delivery-service status commands through the dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shell_fixture.hpp"

namespace venlox::commands::testing {
namespace {

class ServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::path(::testing::TempDir()) / "server-commands-data";
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    ::setenv("VENLOX_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VENLOX_DATA_DIR"); }
  std::filesystem::path data_;
};

TEST_F(ServerCommands, AnswersOnTheDefaultDeployment) {
  ShellFixture f;
  const Answer server = f.call("get_server");
  ASSERT_TRUE(server.ok) << server.value.dump();
  EXPECT_EQ(server.value.dump(), R"({"kind":"cloud","url":null,"name":null,"restart_required":false})");
  const Answer status = f.call("ds_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value.dump(), R"({"offline":false})");
  f.state->ds_offline().store(true);
  EXPECT_EQ(f.call("ds_status").value.dump(), R"({"offline":true})");

  const Answer recorded = f.call("get_client_policy_status");
  ASSERT_TRUE(recorded.ok);
  EXPECT_EQ(recorded.value["source"], "none");
  EXPECT_EQ(recorded.value["blocked"], false);
  const Answer peeked = f.call("peek_client_policy");
  ASSERT_TRUE(peeked.ok);
  EXPECT_EQ(peeked.value["source"], "none");
}

TEST_F(ServerCommands, RefusalsReachTheInterfaceAsCodedTexts) {
  ShellFixture f;
  EXPECT_TRUE(f.call("choose_server", {{"url", "ftp://x.example"}}).error().starts_with("core_error:server_address_invalid: "));
  EXPECT_TRUE(f.call("choose_server", {{"url", "x.example"}, {"certSha256", "zz"}})
                  .error()
                  .starts_with("core_error:server_certificate_fingerprint_invalid: "));
  EXPECT_TRUE(f.call("join_server", {{"link", "venlox://join/x.example#AQ"}}).error().starts_with("core_error:join_link_invalid: "));
  EXPECT_FALSE(f.call("check_client_policy", {{"force", "yes"}}).ok) << "force must be a boolean";
  // Choosing the default deployment's own address is the return to it.
  const Answer cloud = f.call("choose_server", {{"url", "https://api.venlox.app/"}, {"certSha256", "ignored"}});
  ASSERT_TRUE(cloud.ok) << cloud.value.dump();
  EXPECT_EQ(cloud.value.dump(), R"({"kind":"cloud","url":null,"name":null,"restart_required":false})");
}

}  // namespace
}  // namespace venlox::commands::testing
