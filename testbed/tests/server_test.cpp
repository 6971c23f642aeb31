// The server over real sockets: both ports, the certificate, the request log, echo,
// keep-alive and the body limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "testbed_fixture.hpp"
#include "venlox/testbed/encoding.hpp"
#include "venlox/testbed/server_state.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_.server().routes().add("POST", "/v1/test/size", [](const Request& request, ServerState&) {
      return json_response(200, {{"size", request.body.size()}});
    });
    testbed_.server().routes().add("GET", "/v1/test/items/{item_id}/parts/{part}",
                                   [](const Request& request, ServerState&) {
                                     return json_response(200, {{"item_id", request.params.at("item_id")},
                                                                {"part", request.params.at("part")}});
                                   });
    testbed_.run();
  }
  json logged_requests(std::uint64_t since = 0) {
    return get(testbed_.http_url("/_test/requests?since=" + std::to_string(since))).json();
  }
  InProcessTestbed testbed_;
};

TEST_F(ServerTest, HealthAnswersOnBothPortsAndHttpsPresentsThePrintedCertificate) {
  const std::string pem = testbed_.server().tls_identity().certificate_pem;
  const json record = testbed_.server().startup_record();

  const auto plain = get(testbed_.http_url("/v1/health"));
  ASSERT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json(), json({{"ok", true}}));

  // Trusting exactly this certificate: chain, IP address and host name all verify.
  const auto trusted = http_call({.url = testbed_.https_url("/v1/health"), .trusted_certificate_pem = pem});
  ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.json(), json({{"ok", true}}));
  const std::string by_name = "https://localhost:" + std::to_string(testbed_.server().https_port()) + "/v1/health";
  const auto named = http_call({.url = by_name, .trusted_certificate_pem = pem});
  EXPECT_EQ(named.code, CURLE_OK) << curl_easy_strerror(named.code);

  // Pinning by digest: the certificate the port presents hashes to the printed value.
  const auto captured = http_call({.url = testbed_.https_url("/v1/health"), .capture_certificate = true});
  ASSERT_EQ(captured.code, CURLE_OK);
  auto digest = certificate_pem_sha256(captured.server_certificate_pem);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(to_hex(*digest), record["cert_sha256"].get<std::string>());
  EXPECT_EQ(to_base64(*digest), record["cert_sha256_b64"].get<std::string>());

  // Another certificate is not accepted.
  TempDir other_dir;
  std::filesystem::create_directories(other_dir.path());
  auto other = load_or_create_tls_identity(other_dir.path());
  ASSERT_TRUE(other) << other.error();
  const auto untrusted =
      http_call({.url = testbed_.https_url("/v1/health"), .trusted_certificate_pem = other->certificate_pem});
  EXPECT_NE(untrusted.code, CURLE_OK);
}

TEST_F(ServerTest, UnknownRoutesAndWrongMethodsAnswerNotFound) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/nothing"}, {"POST", "/v1/health"}, {"GET", "/"}, {"GET", "/_test/nothing"}}) {
    const auto result = http_call({.method = method, .url = testbed_.http_url(path)});
    EXPECT_EQ(result.status, 404) << method << " " << path;
    EXPECT_EQ(result.json(), json({{"error", "not_found"}})) << method << " " << path;
  }
}

TEST_F(ServerTest, RoutePatternsCapturePathSegments) {
  const auto result = get(testbed_.http_url("/v1/test/items/abc/parts/7"));
  EXPECT_EQ(result.json(), json({{"item_id", "abc"}, {"part", "7"}}));
  EXPECT_EQ(get(testbed_.http_url("/v1/test/items/abc/parts")).status, 404);
}

TEST_F(ServerTest, EchoReturnsTheRequestAndBase64ForBinaryBodies) {
  const auto text = http_call({.method = "POST",
                               .url = testbed_.https_url("/_test/echo?x=1"),
                               .body = "h\xc3\xa9llo",
                               .headers = {"X-Venlox-User: alice", "Accept: text/plain"},
                               .capture_certificate = true});
  const json echoed = text.json();
  EXPECT_EQ(echoed["transport"], "https");
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["path"], "/_test/echo");
  EXPECT_EQ(echoed["query"], "x=1");
  EXPECT_EQ(echoed["headers"]["x-venlox-user"], "alice");
  EXPECT_EQ(echoed["headers"]["accept"], "text/plain");
  EXPECT_EQ(echoed["body"], "h\xc3\xa9llo");
  EXPECT_EQ(echoed["body_base64"], false);

  const std::string binary("\x00\xff\xfe\x01", 4);
  const json raw = http_call({.method = "POST", .url = testbed_.http_url("/_test/echo"), .body = binary}).json();
  EXPECT_EQ(raw["body"], to_base64(binary));
  EXPECT_EQ(raw["body_base64"], true);
}

TEST_F(ServerTest, RequestLogKeepsOnlyVenloxHeadersAndCanBeReadSinceAndCleared) {
  http_call({.method = "POST",
             .url = testbed_.http_url("/v1/test/size?a=b"),
             .body = "{\"k\":1}",
             .headers = {"X-Venlox-User: u-1", "X-Venlox-Device: d-1", "X-Venlox-Timestamp: 1700000000",
                         "X-Venlox-Signature: c2ln", "X-Venlox-Request-Id: r-1", "X-Venlox-Session: s-1",
                         "Authorization: Bearer secret", "Cookie: c=1"}});
  const json entries = logged_requests();
  ASSERT_EQ(entries.size(), 1u);
  const json& entry = entries[0];
  EXPECT_EQ(entry["seq"], 1);
  EXPECT_EQ(entry["transport"], "http");
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/v1/test/size");
  EXPECT_EQ(entry["query"], "a=b");
  EXPECT_EQ(entry["headers"], json({{"x-venlox-user", "u-1"},
                                    {"x-venlox-device", "d-1"},
                                    {"x-venlox-timestamp", "1700000000"},
                                    {"x-venlox-signature", "c2ln"},
                                    {"x-venlox-request-id", "r-1"},
                                    {"x-venlox-session", "s-1"}}));
  EXPECT_EQ(entry["body"], "{\"k\":1}");
  EXPECT_EQ(entry["status"], 200);
  EXPECT_EQ(entry["outcome"], "answered");
  EXPECT_EQ(entry["ts"].get<std::string>().size(), std::string("2025-01-31T12:34:56.789Z").size());

  // The read of the log is itself logged (seq 2); since=2 shows only what came after it.
  (void)http_call({.url = testbed_.https_url("/v1/health"), .capture_certificate = true});
  const json later = logged_requests(2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["seq"], 3);
  EXPECT_EQ(later[0]["transport"], "https");

  // The same entries are in the state folder, one JSON line each.
  std::ifstream file(testbed_.state_dir_parent() / "state" / "requests.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], entry);

  EXPECT_EQ(http_call({.method = "DELETE", .url = testbed_.http_url("/_test/requests")}).status, 200);
  // Only the DELETE itself remains: it is logged once answered, after the clearing.
  const json after_clear = logged_requests();
  ASSERT_EQ(after_clear.size(), 1u);
  EXPECT_EQ(after_clear[0]["method"], "DELETE");
  EXPECT_GT(after_clear[0]["seq"].get<int>(), 3);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  for (const bool https : {false, true}) {
    CurlClient client;
    const std::string url = https ? testbed_.https_url("/v1/health") : testbed_.http_url("/v1/health");
    const auto first = client.perform({.url = url, .capture_certificate = https});
    const auto second = client.perform({.url = url, .capture_certificate = https});
    ASSERT_EQ(second.code, CURLE_OK);
    EXPECT_EQ(first.new_connections, 1) << (https ? "https" : "http");
    EXPECT_EQ(second.new_connections, 0) << (https ? "https" : "http");
  }
}

TEST_F(ServerTest, BodiesUpTo64MiBAreReadAndLargerOnesRefusedWith413) {
  const std::size_t limit = 64u << 20;
  std::string body(limit, 'a');
  const auto at_limit = http_call({.method = "POST", .url = testbed_.http_url("/v1/test/size"), .body = body});
  ASSERT_EQ(at_limit.code, CURLE_OK);
  EXPECT_EQ(at_limit.json()["size"], limit);

  body.push_back('a');
  for (const bool https : {false, true}) {
    const auto over = http_call({.method = "POST",
                                 .url = https ? testbed_.https_url("/v1/test/size") : testbed_.http_url("/v1/test/size"),
                                 .body = body,
                                 .capture_certificate = https});
    EXPECT_EQ(over.status, 413) << curl_easy_strerror(over.code);
    EXPECT_EQ(over.json()["error"], "payload_too_large");
  }
  const json entries = logged_requests();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["status"], 413);
  EXPECT_EQ(entries[1]["body_size"], 0);
}

// Out of descriptors, a connection waits in the listen queue and every accept fails at
// once; the loop must pause instead of retrying at full speed, and serve it afterwards.
TEST(AcceptLoop, PausesWhileOutOfDescriptorsAndServesTheWaitingConnectionAfterwards) {
  InProcessTestbed testbed;
  testbed.run();
  // While no descriptor is free, the server thread must only repeat work it has done
  // before: UBSan's vptr check probes memory through a pipe the first time it meets a type,
  // and with no descriptor left it takes a sound object for a broken one. So the warm-up
  // connection answers twice, and what the server still does after the second answer only
  // repeats the first; it stays open across the window, so its end comes after it.
  CurlClient warm_up;
  for (int round = 0; round < 2; ++round) {
    const HttpResult answer = warm_up.perform({.url = testbed.http_url("/v1/health")});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.new_connections, round == 0 ? 1 : 0);
  }

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // Fill every descriptor number below a lowered limit.
  rlimit low = original;
  low.rlim_cur = static_cast<rlim_t>(client) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(testbed.server().http_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testbed.server().accept_pauses() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto pauses = testbed.server().accept_pauses();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GE(pauses, 1u);

  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

}  // namespace
}  // namespace venlox::testbed
