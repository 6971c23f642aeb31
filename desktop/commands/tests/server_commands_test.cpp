// The server, client-policy and delivery-service status commands through the dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell_fixture.hpp"
#include "venlox/core/server/startup.hpp"

namespace venlox::commands::testing {
namespace {

// Points the data folder at an emptied directory before any shell exists. Tests build their
// ShellFixture in the body, after this has run, so that its state starts from this folder and the
// files they put there.
class ServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::path(::testing::TempDir()) / "server-commands-data";
    // The folder has the same name for every test, so files left by an earlier one must go first.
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
  // Flipping the flag between two calls shows that the status is read afresh each time.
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

// Each refusal begins with a code that tells the causes apart: an ftp address, a fingerprint that
// is not hexadecimal, and a bad join link. The text after the code is left unchecked.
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
  // The trailing slash does not stop the address from matching, and the fingerprint "ignored",
  // which is not valid hexadecimal, causes no error on this path.
  ASSERT_TRUE(cloud.ok) << cloud.value.dump();
  EXPECT_EQ(cloud.value.dump(), R"({"kind":"cloud","url":null,"name":null,"restart_required":false})");
}

// A last active account refuses every server change, and so does an accounts index that
// cannot be read: it may hide one.
TEST_F(ServerCommands, AnAccountThatMayBeSignedInRefusesEveryServerChange) {
  struct Case {
    const char* name;
    const char* accounts;
  };
  // The second index lacks its closing brace, so it cannot be parsed at all. It must refuse just
  // as the first does, not count as having no accounts.
  const Case cases[] = {
      {"last active account", R"({"accounts":[],"last_active_user":"u1"})"},
      {"damaged index", R"({"accounts":[{"user_id":"u1"}],"last_active_user":"u1")"},
  };
  const char* kRefused = "core_error:server_switch_signed_in: Sign out before changing servers.";
  for (const auto& c : cases) {
    // Run again for each case to empty the folder, so the first case's files cannot decide the
    // second. It has to come before the shell is built.
    SetUp();
    ShellFixture f;
    { std::ofstream(data_ / "accounts.json") << c.accounts; }
    { std::ofstream(data_ / "server.json") << R"({"v":1,"url":"https://h.example"})"; }
    EXPECT_EQ(f.call("choose_server", {{"url", "https://api.venlox.app"}}).error(), kRefused) << c.name;
    EXPECT_EQ(f.call("use_venlox_cloud").error(), kRefused) << c.name;
    // "nonsense" is no valid join link, yet the answer is the signed-in refusal: that check comes
    // before the link is parsed.
    EXPECT_EQ(f.call("join_server", {{"link", "nonsense"}}).error(), kRefused) << c.name;
    // A refused change must leave the stored server choice in place.
    EXPECT_TRUE(std::filesystem::exists(data_ / "server.json")) << c.name;
  }
}

// A start that found server.json damaged runs on the default deployment and tells the
// interface where the damaged file is kept.
TEST_F(ServerCommands, GetServerNamesADamagedServerFile) {
  { std::ofstream(data_ / "server.json") << R"({"v":1,"url":"https://h.exa)"; }
  // The stream above is a temporary that closes at the end of its statement, so the cut-off JSON
  // is on disk before the shell starts.
  ShellFixture f;
  // Loading fails on the damaged file and leaves a record in the process's server state, which
  // get_server then reports. Without this call there would be nothing to report.
  EXPECT_FALSE(core::load_active_server(f.state->process(), f.state->paths()));
  const Answer server = f.call("get_server");
  ASSERT_TRUE(server.ok) << server.value.dump();
  EXPECT_EQ(server.value["kind"], "cloud");
  const auto& damaged = server.value["damaged_server_file"];
  ASSERT_TRUE(damaged.is_object()) << server.value.dump();
  EXPECT_TRUE(std::filesystem::exists(damaged["kept_as"].get<std::string>()));
  EXPECT_FALSE(damaged["problem"].get<std::string>().empty());
  // Clearing the record removes the member from the answer altogether; it does not stay behind as
  // null.
  core::set_damaged_server_file(f.state->process().server(), std::nullopt);
  EXPECT_FALSE(f.call("get_server").value.contains("damaged_server_file"));
}

}  // namespace
}  // namespace venlox::commands::testing
