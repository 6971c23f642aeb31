// The room server as the scripts run it: its own process on the testbed's folder, killed
// without warning and started again at once, keeps its port and its key.
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testbed_fixture.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/core/files.hpp"

#ifndef VENLOX_SFU_EXE
#error "the room server program's path is given by the build"
#endif

namespace venlox::sfu {
namespace {

using testbed::testing::TempDir;

// Starts the program and waits for its start-up line; its process id and the line.
std::pair<pid_t, nlohmann::json> start_program(const std::filesystem::path& state_dir, const std::filesystem::path& port_file) {
  std::filesystem::remove(port_file);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string dir = state_dir.string();
    const std::string file = port_file.string();
    std::freopen("/dev/null", "w", stderr);
    execl(VENLOX_SFU_EXE, VENLOX_SFU_EXE, "--state-dir", dir.c_str(), "--port-file", file.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200 && core::read_file_text(port_file).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {pid, nlohmann::json::parse(core::read_file_text(port_file).value_or(""), nullptr, false)};
}

TEST(sfu_program, KilledAndStartedAgainKeepsPortAndKey) {
  TempDir dir;
  const auto state = dir.path() / "state";
  const auto port_file = dir.path() / "port.json";
  auto [first, line] = start_program(state, port_file);
  ASSERT_TRUE(line.is_object() && line.contains("port")) << core::read_file_text(port_file).value_or("");
  const int port = line["port"];
  EXPECT_EQ(line["url"], fmt::format("wss://127.0.0.1:{}", port));
  const std::string key = core::read_file_text(state / testbed::kLivekitKeyFile).value_or("");
  const auto secret = *testbed::livekit_secret(state);
  const std::string token = testbed::livekit_signed_claims(
      secret, {{"sub", "d-1"},
               {"exp", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600},
               {"video", {{"room", "g1"}, {"roomJoin", true}}}});
  auto validate = [&] {
    return testbed::testing::http_call({.url = fmt::format("https://127.0.0.1:{}/rtc/validate?access_token={}", port, token),
                                        .trusted_certificate_pem = core::read_file_text(state / "cert.pem").value_or("")});
  };
  EXPECT_EQ(validate().status, 200);

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  auto [second, again] = start_program(state, port_file);
  ASSERT_TRUE(again.is_object() && again.contains("port")) << "did not start again at once";
  EXPECT_EQ(again["port"], port);
  EXPECT_EQ(core::read_file_text(state / testbed::kLivekitKeyFile).value_or(""), key);
  EXPECT_EQ(validate().status, 200) << "a token signed before the crash still admits";
  kill(second, SIGTERM);
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM stops it cleanly";
}

}  // namespace
}  // namespace venlox::sfu
