// The three stand-in programs as the scripts start them, side by side: --help, refused command
// lines (exit 2, the reason and the usage on standard error), a start-up line that is also the
// port file's, a port file that cannot be written (exit 1), and SIGINT or SIGTERM stopping
// each one cleanly (exit 0).
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_process.hpp"
#include "testbed_fixture.hpp"

#ifndef VENLOX_SFU_EXE
#error "the room server program's path is given by the build"
#endif
#ifndef VENLOX_STORE_EXE
#error "the store program's path is given by the build"
#endif

namespace venlox::testbed {
namespace {

using testing::ProgramProcess;
using testing::TempDir;

// What differs between the programs. The tests run the same steps on each and compare against
// these texts; name is also the prefix of the program's messages on standard error.
struct StandInCase {
  std::string program;
  std::string name;
  std::string usage;       // the usage line, as every refusal ends
  std::string first_key;   // the start-up line's first key
};

// The program paths are macros set by the build. The usage texts are compared byte for byte, so a
// changed option has to be changed here too.
std::vector<StandInCase> stand_in_programs() {
  return {
      {VENLOX_TESTBED_EXE, "venlox-testbed",
       "usage: venlox-testbed --state-dir DIR [--https-port N] [--http-port N] [--port-file PATH] [--tls-groups LIST] "
       "[--http3 0|1] [--tlog-publish-every SECONDS] [--tlog-keys DIR]\n",
       "https_port"},
      {VENLOX_SFU_EXE, "venlox-testbed-sfu", "usage: venlox-testbed-sfu --state-dir DIR [--port N] [--port-file PATH]\n",
       "port"},
      {VENLOX_STORE_EXE, "venlox-testbed-store",
       "usage: venlox-testbed-store --state-dir DIR [--port N] [--port-file PATH]\n", "port"},
  };
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string contents_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StandInPrograms, HelpPrintsTheUsageFirstAndExitsZero) {
  for (const auto& p : stand_in_programs()) {
    for (const char* flag : {"--help", "-h"}) {
      // The help flag comes last, after a state folder that does not exist, and must still win
      // with exit code 0.
      ProgramProcess program(p.program, {"--state-dir", "/nonexistent", flag});
      const std::string text = program.read_rest();
      EXPECT_EQ(program.wait_for_exit(), 0) << p.name << " " << flag;
      // usage already ends in a newline, so the added one requires a blank line after it.
      EXPECT_TRUE(text.starts_with(p.usage + "\n")) << p.name << ": " << text;
      EXPECT_NE(text.find("SIGINT or SIGTERM stops it."), std::string::npos) << p.name << ": " << text;
    }
  }
}

TEST(StandInPrograms, ARefusedCommandLineSaysWhyWithTheUsageAndExitsTwo) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  // In order: the required option is missing, an option has no value after it, and an option is
  // not known.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals{
      {{}, "--state-dir is required"},
      {{"--state-dir"}, "--state-dir needs a value"},
      {{"--state-dir", "/nonexistent", "--bogus", "1"}, "unknown option --bogus"},
  };
  for (const auto& p : stand_in_programs()) {
    for (const auto& [args, reason] : refusals) {
      // Every run writes to the same path, and the exact comparison below holds only if each start
      // replaces the text of the run before.
      const auto said = dir.path() / "stderr.txt";
      ProgramProcess program(p.program, args, said);
      EXPECT_EQ(program.wait_for_exit(), 2) << p.name << " " << ::testing::PrintToString(args);
      EXPECT_EQ(contents_of(said), p.name + ": " + reason + "\n" + p.usage) << ::testing::PrintToString(args);
    }
  }
}

TEST(StandInPrograms, TheStartUpLineIsThePortFilesAndASignalStopsEachCleanly) {
  for (const auto& p : stand_in_programs()) {
    for (const int signal : {SIGTERM, SIGINT}) {
      // Each signal gets a fresh folder, so the second start finds neither the state nor the port
      // file of the first.
      TempDir dir;
      std::filesystem::create_directories(dir.path());
      const auto port_file = dir.path() / "port.json";
      const auto said = dir.path() / "stderr.txt";
      ProgramProcess program(p.program, {"--state-dir", (dir.path() / "state").string(), "--port-file", port_file.string()},
                             said);
      const std::string line = program.read_line();
      // With exceptions turned off, a line that is not JSON gives a discarded value. The assertion
      // then fails with that line and the program's standard error in its message.
      const auto record = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(record.is_object()) << p.name << ": " << line << "\n" << contents_of(said);
      // The raw text is checked because nlohmann::json sorts its keys, so the parsed record no
      // longer tells which came first.
      EXPECT_TRUE(line.starts_with("{\"" + p.first_key + "\":")) << p.name << ": " << line;
      // The port file is read while the program is still running, right after its line arrived, so
      // it must be complete by then. read_line() returns the line without its newline, which the
      // file does have.
      EXPECT_EQ(contents_of(port_file), line + "\n") << p.name;
      EXPECT_EQ(program.wait_for_exit(signal), 0) << p.name << " " << signal;
      const std::string stderr_text = contents_of(said);
      // Only this program's record is asked for a join link, which must also appear as a full line
      // of its own message.
      if (p.name == "venlox-testbed") {
        EXPECT_NE(stderr_text.find("venlox-testbed: join link: " + record["join_link"].get<std::string>() + "\n"),
                  std::string::npos)
            << stderr_text;
      }
    }
  }
}

TEST(StandInPrograms, APortFileThatCannotBeWrittenFailsTheStartWithExitOne) {
  for (const auto& p : stand_in_programs()) {
    TempDir dir;
    std::filesystem::create_directories(dir.path());
    // The parent folder is never created, so opening the port file fails while the state folder
    // and stderr.txt can still be made beside it.
    const auto port_file = dir.path() / "no-such-folder" / "port.json";
    const auto said = dir.path() / "stderr.txt";
    ProgramProcess program(p.program, {"--state-dir", (dir.path() / "state").string(), "--port-file", port_file.string()},
                           said);
    // Empty output shows that the start-up line is held back until the port file has been written.
    EXPECT_EQ(program.read_rest(), "") << p.name << ": nothing is announced";
    EXPECT_EQ(program.wait_for_exit(), 1) << p.name;
    // The reason after the last colon is left out of the comparison; only the program's name and
    // the path are fixed.
    EXPECT_NE(contents_of(said).find(p.name + ": cannot write " + port_file.string() + ": "), std::string::npos)
        << contents_of(said);
  }
}

}  // namespace
}  // namespace venlox::testbed
