// The helper's command line: what it takes, what it refuses, and the statuses the parent sees.
#include "command_line.hpp"
#include "helper_parent.hpp"

#include <gtest/gtest.h>

namespace venlox::capture_helper {
namespace {

// Builds an argv with the program name first, so parse({}) still passes a count of 1. The pointers
// borrow from words, which lives until the call returns.
std::variant<Args, ParseExit> parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"venlox-capture-linux"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CaptureCommandLine, AcceptedLines) {
  struct Case {
    std::vector<std::string> words;
    Args expected;
  };
  // Both "--mode camera" and "--mode=screen" forms are covered, in differing orders. A line
  // without --mode gives Mode::Screen and one without --max-fps gives 0. 4294967295 is the largest
  // value 32 bits hold, and "010" must read as decimal 10, not octal 8.
  const Case cases[] = {
      {{"--socket", "/tmp/p.sock"}, {"/tmp/p.sock", Mode::Screen, false, 0}},
      {{"--socket=/tmp/p.sock", "--mode", "camera", "--audio"}, {"/tmp/p.sock", Mode::Camera, true, 0}},
      {{"--max-fps", "4294967295", "--socket", "s", "--mode=screen"}, {"s", Mode::Screen, false, 4'294'967'295u}},
      {{"--socket", "s", "--max-fps", "30", "--audio"}, {"s", Mode::Screen, true, 30}},
      {{"--socket", "s", "--max-fps", "010"}, {"s", Mode::Screen, false, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto parsed = parse(c.words);
    // The streamed text is evaluated just when the assertion fails, so std::get<ParseExit> is not
    // reached for a line that parsed.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseExit>(parsed).err;
    const Args& a = std::get<Args>(parsed);
    EXPECT_EQ(a.socket, c.expected.socket);
    EXPECT_EQ(a.mode, c.expected.mode);
    EXPECT_EQ(a.audio, c.expected.audio);
    EXPECT_EQ(a.max_fps, c.expected.max_fps);
  }
}

TEST(CaptureCommandLine, RefusedLinesExitWithTwo) {
  // 4294967296 is one past the 32-bit limit. The long negative number catches a parser that wraps:
  // modulo 2^64, -18446744069414584321 becomes 4294967295, which a later 32-bit range check would
  // let through. --audio is a bare flag, so a value is refused in either form, even =false.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--mode", "camera"},
      {"--socket", "s", "--mode", "Camera"},
      {"--socket", "s", "--max-fps", "-1"},
      {"--socket", "s", "--max-fps", "4294967296"},
      {"--socket", "s", "--max-fps", "12.5"},
      {"--socket", "s", "--max-fps", "ten"},
      {"--socket", "s", "--max-fps", "0x10"},
      {"--socket", "s", "--max-fps", "+5"},
      {"--socket", "s", "--max-fps", " 5"},
      {"--socket", "s", "--max-fps", "-18446744069414584321"},
      {"--socket", "s", "--max-fps", ""},
      {"--socket", "s", "--audio=true"},
      {"--socket", "s", "--audio=false"},
      {"--socket", "s", "--audio", "yes"},
      {"--socket", "s", "--fps", "5"},
      {"-s", "s"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto parsed = parse(words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("Usage: venlox-capture-linux"), std::string::npos) << exit.err;
  }
}

TEST(CaptureCommandLine, HelpAndVersion) {
  auto version = std::get<ParseExit>(parse({"-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "venlox-capture-linux 1.1.0\n");
  auto help = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(help.status, 0);
  for (const char* shown : {"SOCKET", "MODE", "MAX_FPS", "screen,camera", "=screen", "=0", "--audio",
                            "closing this socket is the parent's signal to make us exit", "0 = the source's own rate"})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
}

// The built program: statuses 0 and 2 come before any connection, and a refused connection
// is status 1 with the "connect to" error.
TEST(CaptureCommandLine, ProgramStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
  };
  // A Unix socket address on Linux has 108 bytes for its path, so this one leaves no room for a
  // closing zero. Its case expects status 1 with the whole path in the error.
  const std::string long_path = "/tmp/" + std::string(103, 'p');  // 108 bytes
  const Case cases[] = {
      {{"--version"}, 0, ""},
      {{"--mode", "camera"}, 2, "--socket"},
      {{"--socket", "{socket}", "--mode", "Camera"}, 2, "Camera"},
      {{"--socket", "/nonexistent/venlox-capture.sock"}, 1, "Error: connect to /nonexistent/venlox-capture.sock"},
      {{"--socket", long_path}, 1, "Error: connect to " + long_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // {socket} becomes the path this parent already listens on, so the "Camera" line names a
    // socket that would take a connection.
    testing::HelperParent parent(c.args, testing::environment_with({}));
    EXPECT_EQ(parent.wait(), c.status) << parent.stderr_text();
    EXPECT_NE(parent.stderr_text().find(c.in_stderr), std::string::npos) << parent.stderr_text();
    if (c.args.front() == "--version") { EXPECT_EQ(parent.stdout_text(), "venlox-capture-linux 1.1.0\n"); }
    if (c.status == 2) {
      // The helper has already ended here, but a connection it made earlier would still be queued
      // on the listening socket, so accept would find it.
      EXPECT_FALSE(parent.accept(std::chrono::milliseconds(100))) << "connected before refusing";
    }
  }
}

}  // namespace
}  // namespace venlox::capture_helper
