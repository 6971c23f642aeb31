// The room server as the scripts run it: its own process on the testbed's folder, killed
// without warning and started again at once, keeps its port and its key.
#include <signal.h>

#include <gtest/gtest.h>

#include "program_process.hpp"
#include "testbed_fixture.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/private_files.hpp"

#ifndef VENLOX_SFU_EXE
#error "the room server program's path is given by the build"
#endif

namespace venlox::sfu {
namespace {

using testbed::testing::TempDir;
using testbed::testing::start_side_program;

// Starts the room server program on an empty state folder, signs a token with the key it wrote
// there, kills it with SIGKILL and starts it again on the same folder. The line the program prints
// at start must match its port file. The old port, key file and token must still serve after the
// kill, and SIGTERM must then end the second process with 0.
TEST(sfu_program, KilledAndStartedAgainKeepsPortAndKey) {
  TempDir dir;
  const auto state = dir.path() / "state";
  const auto port_file = dir.path() / "port.json";
  auto [first, line] = start_side_program(VENLOX_SFU_EXE, state, port_file);
  ASSERT_TRUE(line.is_object() && line.contains("port")) << line;
  EXPECT_EQ(nlohmann::json::parse(testbed::read_file_text(port_file).value_or("")), line) << "the port file holds the line";
  const int port = line["port"];
  EXPECT_EQ(line["url"], fmt::format("wss://127.0.0.1:{}", port));
  const std::string key = testbed::read_file_text(state / testbed::kLivekitKeyFile).value_or("");
  const auto secret = *testbed::livekit_secret(state);
  const std::string token = testbed::livekit_signed_claims(
      secret, {{"sub", "d-1"},
               {"exp", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600},
               {"video", {{"room", "g1"}, {"roomJoin", true}}}});
  // Reads the certificate anew for each call, so the same check works against the first process
  // and the one started after it.
  auto validate = [&] {
    return testbed::testing::http_call({.url = fmt::format("https://127.0.0.1:{}/rtc/validate?access_token={}", port, token),
                                        .trusted_certificate_pem = testbed::read_file_text(state / "cert.pem").value_or("")});
  };
  EXPECT_EQ(validate().status, 200);

  // The helper reports death by a signal as 128 plus its number: SIGKILL is 9, so 137 is expected
  // here, against a plain 0 for the orderly end below.
  EXPECT_EQ(first->wait_for_exit(SIGKILL), 128 + SIGKILL);
  auto [second, again] = start_side_program(VENLOX_SFU_EXE, state, port_file);
  ASSERT_TRUE(again.is_object() && again.contains("port")) << "did not start again at once";
  EXPECT_EQ(again["port"], port);
  EXPECT_EQ(testbed::read_file_text(state / testbed::kLivekitKeyFile).value_or(""), key);
  EXPECT_EQ(validate().status, 200) << "a token signed before the crash still admits";
  EXPECT_EQ(second->wait_for_exit(SIGTERM), 0) << "SIGTERM stops it cleanly";
}

}  // namespace
}  // namespace venlox::sfu
