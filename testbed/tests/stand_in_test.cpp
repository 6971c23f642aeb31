// The command line every stand-in program reads: its shared options, a program's own, and
// the words of every refusal (the programs print them as they are).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "venlox/testbed/stand_in.hpp"

namespace venlox::testbed {
namespace {

// One command line and what reading it must give. The args leave out the program name, which the
// loop adds. When error is set, the remaining fields are not compared; otherwise port 0 is the
// expected value for a line that names no port.
struct ArgumentsCase {
  std::vector<std::string> args;
  std::string error;  // empty: read
  std::string state_dir;
  std::optional<std::string> port_file;
  std::uint16_t port = 0;
};

TEST(StandInArguments, ReadsTheSharedOptionsAndHandsOnTheProgramsOwn) {
  // A repeated option keeps its last value, so "/a" then "/b" reads as "/b", and an empty state
  // folder counts as a missing one. A last word without a value is refused before its name is
  // looked up: "--bogus" alone needs a value, and only "--bogus 1" is unknown.
  const std::vector<ArgumentsCase> cases{
      {.args = {"--state-dir", "/s"}, .state_dir = "/s"},
      {.args = {"--port", "443", "--port-file", "/p.json", "--state-dir", "/s"},
       .state_dir = "/s",
       .port_file = "/p.json",
       .port = 443},
      {.args = {"--state-dir", "/a", "--state-dir", "/b", "--port", "0"}, .state_dir = "/b"},
      {.args = {}, .error = "--state-dir is required"},
      {.args = {"--state-dir", ""}, .error = "--state-dir is required"},
      {.args = {"--port", "1"}, .error = "--state-dir is required"},
      {.args = {"--state-dir"}, .error = "--state-dir needs a value"},
      {.args = {"--bogus"}, .error = "--bogus needs a value"},
      {.args = {"--state-dir", "/s", "--bogus", "1"}, .error = "unknown option --bogus"},
      {.args = {"--state-dir", "/s", "--port", "65536"}, .error = "--port wants a port number, not \"65536\""},
      {.args = {"--state-dir", "/s", "--port", "12x"}, .error = "--port wants a port number, not \"12x\""},
      {.args = {"--state-dir", "/s", "--port", "-1"}, .error = "--port wants a port number, not \"-1\""},
      {.args = {"--state-dir", "/s", "--port", ""}, .error = "--port wants a port number, not \"\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"program"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The pointers are taken only once words is complete, because adding a string later could move
    // the others and leave argv dangling.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    // Starts at 0 for each case, so a port read for an earlier line cannot pass for this one's.
    std::uint16_t port = 0;
    const auto read = parse_stand_in_arguments(static_cast<int>(argv.size()), argv.data(), port_option("--port", port));
    const std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value()) << label;
      EXPECT_EQ(read.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << label << ": " << read.error();
    EXPECT_EQ(read->state_dir, c.state_dir) << label;
    EXPECT_EQ(read->port_file.has_value(), c.port_file.has_value()) << label;
    // The has_value comparison above does not stop the test, so both sides are checked before
    // either is dereferenced.
    if (c.port_file && read->port_file) { EXPECT_EQ(*read->port_file, *c.port_file) << label; }
    EXPECT_EQ(port, c.port) << label;
  }
}

// With nullptr in place of an option handler, a well-formed "--port 1" is refused by name, which
// shows that the port belongs to the program and not to the shared options.
TEST(StandInArguments, AProgramWithoutOptionsOfItsOwnKnowsOnlyTheShared) {
  std::vector<std::string> words{"program", "--state-dir", "/s", "--port", "1"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  const auto read = parse_stand_in_arguments(static_cast<int>(argv.size()), argv.data(), nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "unknown option --port");
}

// A help word counts even where a value is expected, as in "--state-dir -h". Only the exact
// spellings match: "--helpful" and "-help" do not ask for help.
TEST(StandInArguments, HelpIsAskedByEitherSpellingAnywhere) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--state-dir", "/s", "--help"}, true},
      {{"--state-dir", "-h"}, true},
      {{"--state-dir", "/s"}, false},
      {{"--helpful", "x", "-help", "y"}, false},
      {{}, false},
  };
  for (auto [args, asked] : cases) {
    std::vector<std::string> words{"program"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    EXPECT_EQ(help_asked(static_cast<int>(argv.size()), argv.data()), asked) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace venlox::testbed
