// The venlox-testbed program as scripts start it: flags, the start-up line, the port
// file, clean stop on SIGTERM, and a certificate that survives a restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "program_process.hpp"
#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/envelope_calls.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// A running venlox-testbed with its stdout on a pipe.
class Program : public ProgramProcess {
 public:
  // `stderr_file`: where its standard error goes (the test's own when empty).
  explicit Program(std::vector<std::string> args, const std::filesystem::path& stderr_file = {})
      : ProgramProcess(VENLOX_TESTBED_EXE, std::move(args), stderr_file) {}
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(Executable, PrintsPortsServesStopsCleanlyAndKeepsItsCertificate) {
  TempDir dir;
  const auto state = dir.path() / "state";
  const auto port_file = dir.path() / "ports.json";

  Program first({"--state-dir", state.string(), "--port-file", port_file.string()});
  const std::string line = first.read_line();
  const json record = json::parse(line, nullptr, false);
  ASSERT_TRUE(record.is_object()) << line;
  EXPECT_EQ(line.find("{\"https_port\":"), 0u) << "the keys keep their order: " << line;
  EXPECT_EQ(json::parse(read_file(port_file)), record);
  const std::string hex = record["cert_sha256"];
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(record["cert_sha256_b64"].get<std::string>().size(), 44u);

  const std::string http = "http://127.0.0.1:" + std::to_string(record["http_port"].get<int>());
  const std::string https = "https://127.0.0.1:" + std::to_string(record["https_port"].get<int>());
  EXPECT_EQ(get(http + "/v1/health").json(), json({{"ok", true}}));
  const auto secure = http_call({.url = https + "/v1/health", .trusted_certificate_pem = read_file(state / "cert.pem")});
  EXPECT_EQ(secure.code, CURLE_OK) << curl_easy_strerror(secure.code);

  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(state / "cert.pem"), 0600u);
  EXPECT_NE(read_file(state / "requests.jsonl").find("\"/v1/health\""), std::string::npos);

  EXPECT_EQ(first.wait_for_exit(SIGTERM), 0);

  Program second({"--state-dir", state.string(), "--port-file", port_file.string()});
  const json again = json::parse(second.read_line(), nullptr, false);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["cert_sha256"], record["cert_sha256"]);
  EXPECT_EQ(again["cert_sha256_b64"], record["cert_sha256_b64"]);
  // The ports chosen on the first start are kept, so a program that joined finds it again.
  EXPECT_EQ(again["https_port"], record["https_port"]);
  EXPECT_EQ(again["http_port"], record["http_port"]);
  EXPECT_EQ(again["join_link"], record["join_link"]);

  // While it runs, another start on the same folder cannot have its ports and says why.
  const auto error_file = dir.path() / "stderr.txt";
  Program third({"--state-dir", state.string()}, error_file);
  EXPECT_EQ(third.wait_for_exit(), 1);
  const std::string said = read_file(error_file);
  EXPECT_NE(said.find(std::to_string(record["https_port"].get<int>())), std::string::npos) << said;
  EXPECT_NE(said.find("listen-ports.json"), std::string::npos) << said;
  EXPECT_NE(said.find("Another testbed"), std::string::npos) << said;
  EXPECT_EQ(second.wait_for_exit(SIGINT), 0);
}

// Envelopes posted one after another while the program is killed (SIGKILL) part-way: after a
// restart on the same folder every envelope that was answered is there under the seq and
// arrival its answer gave, and the counters go on after them.
TEST(Executable, AKilledTestbedKeepsEveryEnvelopeItAnswered) {
  TempDir dir;
  const auto state = dir.path() / "state";
  SigningDevice device{"u-kill", "d-kill"};
  std::optional<Program> program;
  std::string http;
  auto start = [&] {
    program.emplace(std::vector<std::string>{"--state-dir", state.string()});
    const json record = json::parse(program->read_line(), nullptr, false);
    ASSERT_TRUE(record.is_object());
    http = "http://127.0.0.1:" + std::to_string(record["http_port"].get<int>());
  };
  ASSERT_NO_FATAL_FAILURE(start());
  const json roster = {{{"user_id", device.user_id}, {"member_since", "2026-01-01T00:00:00Z"}}};
  ASSERT_EQ(post_json(http + "/_test/ds/seed",
                      {{"accounts", {{{"user_id", device.user_id}, {"identity_version", 1}}}},
                       {"devices", {device.seed_record()}},
                       {"conversations", {{{"id", "c1"}, {"kind", "group"}, {"roster", roster}}}}})
                .status,
            200);

  struct Answered {
    std::string id;
    json seq, arrival;
  };
  std::vector<Answered> answered;
  std::atomic<std::size_t> answered_count = 0;
  std::atomic<bool> killed = false;
  auto post = [&](int n) {
    const core::SendEnvelopeRequest envelope{.id = "e" + std::to_string(n), .conversation_id = "c1",
                                             .ciphertext = fmt::format("{:06x}", n),
                                             .sent_at = "2026-01-01T00:00:00Z"};
    return http_call(device.call(http, std::string(core::kSendMessagePath),
                                 json::parse(api::to_wire_json(envelope).dump()), unix_now()));
  };
  std::thread sender([&] {
    for (int n = 1; !killed; ++n) {
      const auto sent = post(n);
      if (sent.status != 200) break;
      const json answer = sent.json();
      answered.push_back({answer["id"], answer["seq"], answer["arrival"]});
      ++answered_count;
    }
  });
  // The kill comes while envelopes are being posted, some of them answered already.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered_count < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  program->wait_for_exit(SIGKILL);
  killed = true;
  sender.join();
  ASSERT_GT(answered.size(), 5u) << "the kill came while envelopes were being posted";

  ASSERT_NO_FATAL_FAILURE(start());
  const json listed = get(http + "/_test/ds/envelopes?conversation_id=c1").json()["envelopes"];
  std::map<std::string, json> kept;
  for (const auto& envelope : listed) kept[envelope["id"]] = envelope;
  for (const auto& a : answered) {
    ASSERT_TRUE(kept.contains(a.id)) << a.id << " was answered but is gone";
    EXPECT_EQ(kept[a.id]["seq"], a.seq) << a.id;
    EXPECT_EQ(kept[a.id]["arrival"], a.arrival) << a.id;
  }
  // At most the one in flight at the kill was stored without its answer arriving.
  EXPECT_LE(listed.size(), answered.size() + 1);
  const auto next = post(100000);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_GT(next.json()["seq"].get<std::uint64_t>(), listed.back()["seq"].get<std::uint64_t>());
  EXPECT_GT(next.json()["arrival"].get<std::uint64_t>(), listed.back()["arrival"].get<std::uint64_t>());
  EXPECT_EQ(program->wait_for_exit(SIGTERM), 0);
}

TEST(Executable, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    Program program({flag});
    const std::string text = program.read_rest();
    EXPECT_EQ(program.wait_for_exit(), 0) << flag;
    EXPECT_TRUE(text.starts_with("usage: venlox-testbed --state-dir DIR")) << text;
    EXPECT_NE(text.find("--port-file"), std::string::npos) << text;
  }
}

TEST(Executable, RefusesBadFlags) {
  const std::vector<std::vector<std::string>> bad{
      {},
      {"--https-port", "0"},
      {"--state-dir"},
      {"--state-dir", "/tmp/x", "--http-port", "70000"},
      {"--state-dir", "/tmp/x", "--bogus", "1"},
  };
  for (const auto& args : bad) {
    Program program(args);
    EXPECT_EQ(program.wait_for_exit(), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace venlox::testbed
