// The testbed's kept ports (listen-ports.json): the text its first start writes, and how much of
// a text its later starts, the kept-port marks and the bot host take back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {
namespace {

// The first and last tests work on a real listen-ports.json in a temporary folder, and the middle
// one hands bare text to the parser. keep_ports writes the file, kept_ports_in judges only its
// text, and read_kept_ports reads the file and gives back either ports or a problem. An unusable
// port becomes 0 in the parser, and read_kept_ports then decides whether that 0 costs the whole
// file.
TEST(KeptPorts, TheFileIsWrittenAsOneLineAndReadBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("vx-kept-ports-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(keep_ports(dir, KeptPorts{20001, 20002, 20003, 20004}));
  EXPECT_EQ(read_file_text(dir / "listen-ports.json").value(),
            "{\"https_port\":20001,\"http_port\":20002,\"web_port\":20003,\"files_port\":20004}\n");
  const auto read = read_kept_ports(dir);
  ASSERT_TRUE(read.ports);
  EXPECT_FALSE(read.problem);
  EXPECT_EQ(read.ports->files_port, 20004);
  EXPECT_EQ(read.ports->web_port, 20003);
  std::filesystem::remove_all(dir);
}

TEST(KeptPorts, AValueThatIsNoPortIsAPortNotKept) {
  const struct {
    const char* text;
    // An empty optional means the text is no JSON object at all, while KeptPorts{} means an object
    // that held no usable port.
    std::optional<KeptPorts> ports;
  } cases[] = {
      {R"({"https_port":1,"http_port":65535})", KeptPorts{1, 65535, 0, 0}},
      {R"({"https_port":20001,"http_port":20002,"web_port":"x","files_port":70000,"other":5})",
       KeptPorts{20001, 20002, 0, 0}},
      {R"({"https_port":0,"http_port":-5,"web_port":20.5,"files_port":null})", KeptPorts{}},
      {R"({"https_port":1,"https_port":2})", KeptPorts{2, 0, 0, 0}},
      {"{}", KeptPorts{}},
      {"[20001,20002]", std::nullopt},
      {"{\"https_port\": 200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ports = kept_ports_in(c.text);
    ASSERT_EQ(ports.has_value(), c.ports.has_value()) << c.text;
    // The cases without ports end here, since the lines below dereference both optionals.
    if (!ports) continue;
    EXPECT_EQ(ports->https_port, c.ports->https_port) << c.text;
    EXPECT_EQ(ports->http_port, c.ports->http_port) << c.text;
    EXPECT_EQ(ports->web_port, c.ports->web_port) << c.text;
    EXPECT_EQ(ports->files_port, c.ports->files_port) << c.text;
  }
}

// A file whose web or file-host port is damaged keeps its two main ports: only a file without
// both of those is moved aside.
TEST(KeptPorts, OnlyAFileWithoutBothMainPortsIsMovedAside) {
  const auto dir = std::filesystem::temp_directory_path() / ("vx-kept-ports-damaged-" + std::to_string(::getpid()));
  const struct {
    const char* text;
    bool kept;
  } cases[] = {
      {R"({"https_port":20001,"http_port":20002,"web_port":"x"})", true},
      {R"({"https_port":20001,"http_port":0})", false},
      {R"({"https_port":20001})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // A case before this one may have left a file moved aside, so each case starts with an empty
    // folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the text is flushed and closed before read_kept_ports opens
    // the file.
    std::ofstream(dir / "listen-ports.json") << c.text;
    const auto read = read_kept_ports(dir);
    EXPECT_EQ(read.ports.has_value(), c.kept) << c.text;
    EXPECT_EQ(read.problem.has_value(), !c.kept) << c.text;
    EXPECT_EQ(std::filesystem::exists(dir / "listen-ports.json"), c.kept) << c.text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace venlox::testbed
