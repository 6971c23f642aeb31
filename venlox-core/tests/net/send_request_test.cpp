// The request transport against the in-process testbed: alt-svc learning, HTTP/3 with
// its connection pool, fallback to TCP, path verdicts, 0-RTT with 425, body read time-outs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "transport_harness.hpp"
#include "venlox/core/net/connection_pool.hpp"
#include "venlox/core/net/send_request.hpp"

namespace venlox::core::net {
namespace {

using testing::TestbedServer;
using testing::TransportHarness;
using testing::wait_for_log_line;
namespace asio = boost::asio;

// Sends real requests through an Http3Transport to a testbed started afresh for each test, then
// checks which protocol carried them and what both sides recorded. Many tests follow one path: a
// first request with assume_h3 starts the handshake, wait_until_connected waits for it, control
// changes how the testbed behaves, and the next request is the one examined. The wait matters
// because the first request may be answered over TCP while the handshake runs. Evidence comes from
// the response, the testbed's request log, the diagnostics log and the transport's counters and
// maps, the maps being read under their mutexes.
class SendRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<Http3Transport> make_transport(Http3Settings settings = {}) {
    return harness.make_transport(std::move(settings));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return harness.run(std::move(task));
  }
  std::expected<HttpResponse, SendError> send(std::shared_ptr<Http3Transport> transport, HttpRequest request,
                                              SendOptions options = {}) {
    return harness.send(std::move(transport), std::move(request), std::move(options));
  }
  std::string body_of(HttpResponse& response) { return harness.body_of(response); }
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves just that function:
  // the failure is recorded, but the calling test goes on. The same holds for the other void
  // helpers here.
  void control(const std::string& route, const std::string& json) { ASSERT_TRUE(harness.control(route, json)); }

  // Returns the testbed's log entries for one path in the order they were logged, which the tests
  // rely on when they index into them. The lambda fills out by reference, so on_server_thread has
  // to have finished it before this returns.
  nlohmann::json logged(std::string_view path) {
    nlohmann::json out = nlohmann::json::array();
    tb.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        // Going through text gives each entry as an independent nlohmann::json, detached from the
        // server's own log.
        if (entry["path"] == path) out.push_back(nlohmann::json::parse(entry.dump()));
      }
    });
    return out;
  }

  // Sets up an HTTP/3 connection, uses it (which leaves a session ticket for 0-RTT behind)
  // and has the testbed close it, so the next request reconnects.
  void leave_session_ticket(const std::shared_ptr<Http3Transport>& transport) {
    ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
    wait_until_connected(transport);
    // The first request may have gone over TCP, so a second one proves that the connection carries
    // requests. Both are logged under /v1/health, which is why the tests that call this helper
    // find their own request from index 2 on.
    auto warm = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
    ASSERT_TRUE(warm && warm->http_version == "HTTP/3");
    // TLS 1.3 delivers session tickets after the handshake, so being connected does not yet mean
    // holding one. Closing before the ticket arrives would leave nothing to resume with.
    ASSERT_TRUE(testing::eventually([&] { return testing::holds_session_ticket(*transport); }));
    control("/_test/close_connections", "{}");
    // The close reaches the client some time after the control call returns. Without this wait the
    // next request could still pick the old connection and no reconnect would take place.
    ASSERT_TRUE(testing::eventually([&] { return testing::connection_closed(*transport, origin()); }));
  }

  // Callers open the diagnostics log before they make the transport and call leave_session_ticket
  // first: the helper expects exactly two connect lines, one from that warm-up and one from the
  // reconnect.
  void expect_early_request_goes_over_tcp_once(const std::shared_ptr<Http3Transport>& transport);

  // Scheme, host and port in the form the transport uses as the key of its connections map, so
  // tests can look up their entry with it.
  std::string origin() { return "https://127.0.0.1:" + std::to_string(tb.server().https_port()); }
  // Waits for the transport's HTTP/3 connection to the testbed (a request has started it)
  // to finish its handshake.
  void wait_until_connected(const std::shared_ptr<Http3Transport>& transport) {
    ASSERT_TRUE(testing::eventually([&] { return testing::connected(*transport, origin()); }))
        << "the HTTP/3 connection was not set up";
  }

  std::size_t path_entry_count(Http3Transport& transport) {
    std::lock_guard lock(transport.path_memory_mutex);
    return transport.path_memory.paths.size();
  }

  // For tests that talk to one origin over one network, where a single entry is expected. The size
  // check does not stop the function, so an empty map yields a default entry instead of a
  // dereferenced end iterator.
  PathEntry only_path_entry(Http3Transport& transport) {
    std::lock_guard lock(transport.path_memory_mutex);
    EXPECT_EQ(transport.path_memory.paths.size(), 1u);
    return transport.path_memory.paths.empty() ? PathEntry{} : transport.path_memory.paths.begin()->second;
  }

  TestbedServer tb;
  // Declared after tb because it is built from it; members are destroyed in reverse order, so the
  // harness goes before the server it refers to.
  TransportHarness harness{tb};
};

// A file that cannot be opened reads as an empty string, so a search in it finds nothing and the
// check that expects a match fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SendRequestTest, FirstRequestLearnsAltSvcOverTcpAndTheNextGoesOverHttp3) {
  ASSERT_TRUE(open_diagnostics_log(tb.dir() / "logs"));
  auto transport = make_transport();
  const std::string url = tb.https_url("/v1/health");
  // Without assume_h3 the transport has no reason yet to try HTTP/3, so this answer has to come
  // over TCP. Its Alt-Svc header is what makes the second request, sent with the same options,
  // take HTTP/3.
  auto first = send(transport, {.url = url});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->http_version, "HTTP/1.1");
  const std::string origin = "https://127.0.0.1:" + std::to_string(tb.server().https_port());
  // The file is read straight after the answer, without polling, so what was learned must be on
  // disk by the time send returns.
  EXPECT_NE(read_file(tb.dir() / "net-paths.json").find("\"alt_svc\":{\"" + origin + "\":"), std::string::npos);

  auto second = send(transport, {.url = url});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->http_version, "HTTP/3");
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(body_of(*second), R"({"ok":true})");
  auto entries = logged("/v1/health");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["transport"], "https");
  EXPECT_EQ(entries[1]["transport"], "h3");
  EXPECT_EQ(entries[1]["tls_group"], "X25519");  // GnuTLS cannot offer the hybrid group
  // The log line is waited for, as it need not be written when the response is back. This is the
  // first connection to the testbed, so there is no ticket and the line must not mention 0-RTT.
  const std::string connected = wait_for_log_line("HTTP/3 connected in ");
  EXPECT_TRUE(connected.starts_with("[net] ")) << connected;
  EXPECT_EQ(connected.find("with 0-RTT"), std::string::npos) << connected;
  EXPECT_NE(connected.find("handshakes 1, 0-RTT 0"), std::string::npos) << connected;
  EXPECT_EQ(transport->tcp_requests.load(), 1u);
  EXPECT_EQ(transport->h3_requests.load(), 1u);
  EXPECT_EQ(transport->fallbacks.load(), 0u);  // the first request had no HTTP/3 to try

  const PathEntry entry = only_path_entry(*transport);
  EXPECT_EQ(entry.verdict, PathVerdict::works);
  EXPECT_EQ(entry.failures, 0u);
  EXPECT_NE(read_file(tb.dir() / "net-paths.json").find("\"verdict\":\"works\""), std::string::npos);
}

TEST_F(SendRequestTest, RequestsShareOneConnectionAndCarryBodies) {
  auto transport = make_transport();
  for (int i = 0; i < 3; ++i) {
    HttpRequest request{.method = "POST", .url = tb.https_url("/_test/echo")};
    request.headers.emplace_back("x-venlox-test", std::to_string(i));
    request.headers.emplace_back("connection", "keep-alive");  // not carried by HTTP/3
    // Two bytes, and no content-length set by the test: the "2" the server echoes below has to
    // come from the transport.
    request.body = crypto::Bytes{'h', 'i'};
    auto response = send(transport, request, {.assume_h3 = true});
    ASSERT_TRUE(response) << response.error().display();
    if (i == 0) continue;  // the first may have gone over TCP while the handshake ran
    EXPECT_EQ(response->http_version, "HTTP/3");
    auto echoed = nlohmann::json::parse(body_of(*response));
    EXPECT_EQ(echoed["body"], "hi");
    EXPECT_EQ(echoed["headers"]["x-venlox-test"], std::to_string(i));
    EXPECT_EQ(echoed["headers"]["content-length"], "2");
    EXPECT_FALSE(echoed["headers"].contains("connection"));
  }
  std::lock_guard lock(transport->connections_mutex);
  // Later rounds must find the entry of the first; the map is keyed by origin, and one origin
  // gives one entry.
  EXPECT_EQ(transport->connections.size(), 1u);
}

TEST_F(SendRequestTest, OneConnectionOutlastsTheInitialStreamLimit) {
  auto transport = make_transport();
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);
  std::shared_ptr<H3Handle> first;
  // Requests past the hundredth go through only if the client takes up the additional streams the
  // server grants as earlier ones finish.
  for (int i = 0; i < 150; ++i) {  // the testbed grants 100 request streams at the start
    auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
    ASSERT_TRUE(response) << response.error().display();
    ASSERT_EQ(response->http_version, "HTTP/3") << "request " << i;
    EXPECT_EQ(body_of(*response), R"({"ok":true})");
    // Held to the end of the iteration only, so that the next send can take the same mutex.
    std::lock_guard lock(transport->connections_mutex);
    auto handle = transport->connections.begin()->second.slot->current().handle;
    if (!first) first = handle;
    // The protocol alone would not show a reconnect, since a new connection also answers over
    // HTTP/3. Comparing the handle with the one from the first round does.
    ASSERT_EQ(handle, first) << "request " << i;
  }
}

TEST_F(SendRequestTest, ConnectingSlotWhoseTaskIsGoneIsReplaced) {
  auto transport = make_transport();
  const std::string origin = "https://127.0.0.1:" + std::to_string(tb.server().https_port());
  auto orphan = std::make_shared<ConnectionSlot>();  // a task that ended without publishing
  // Closing the producer without a published result leaves a slot on which a request would
  // otherwise wait for an outcome that nobody is going to deliver.
  orphan->close_producer();
  {
    std::lock_guard lock(transport->connections_mutex);
    transport->connections[origin] = ConnectionEntry{orphan, std::chrono::steady_clock::now()};
  }
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);
  auto second = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->http_version, "HTTP/3");
  std::lock_guard lock(transport->connections_mutex);
  // Compares pointers: the test still owns the orphan, so its address cannot have been reused for
  // the new slot.
  EXPECT_NE(transport->connections.at(origin).slot, orphan);
}

TEST_F(SendRequestTest, UdpBlackHoleFallsBackWithinTheBudgetAndRecordsTheBackoff) {
  ASSERT_TRUE(open_diagnostics_log(tb.dir() / "logs"));
  // Set before the transport exists, so that even the first handshake packet is lost.
  control("/_test/udp", R"({"drop":true})");
  // This is the time a request gives HTTP/3 before it turns to TCP. It has to run out before the
  // handshake's own timeout for the Connecting state checked below to be seen.
  auto transport = make_transport({.h3_timeout = std::chrono::milliseconds(2500)});
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_NE(response->http_version, "HTTP/3");
  EXPECT_EQ(transport->fallbacks.load(), 1u);
  EXPECT_EQ(transport->tcp_requests.load(), 1u);
  EXPECT_EQ(transport->h3_requests.load(), 0u);
  // The request did not wait for the handshake to give up: the budget ran out first and
  // the attempt is still going on in the background.
  const std::string origin = "https://127.0.0.1:" + std::to_string(tb.server().https_port());
  {
    std::lock_guard lock(transport->connections_mutex);
    ASSERT_TRUE(transport->connections.contains(origin));
    EXPECT_EQ(transport->connections.at(origin).slot->current().state, SlotState::Connecting);
  }

  // The connection task gives up after its handshake timeout and records the verdict.
  for (int i = 0; i < 250 && path_entry_count(*transport) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::uint64_t now = unix_time_secs();
  const std::string failed = wait_for_log_line("HTTP/3 unavailable on this network");
  EXPECT_TRUE(failed.starts_with("[net] ")) << failed;
  EXPECT_TRUE(failed.ends_with("using TCP (deadline has elapsed)")) << failed;
  const PathEntry entry = only_path_entry(*transport);
  EXPECT_EQ(entry.verdict, PathVerdict::broken);
  EXPECT_EQ(entry.failures, 1u);
  EXPECT_EQ(entry.rtt_ms, 0u);
  // A first failure blocks HTTP/3 for 300 seconds. The clock is read here and not where the entry
  // was made, hence two seconds of leeway: with now at 1000, anything from 1298 to 1302 passes.
  EXPECT_GE(entry.retry_at, now + 300 - 2);
  EXPECT_LE(entry.retry_at, now + 300 + 2);
  EXPECT_NE(read_file(tb.dir() / "net-paths.json").find("\"verdict\":\"broken\",\"rtt_ms\":0,\"failures\":1"),
            std::string::npos);

  // While the verdict holds, HTTP/3 is not even tried.
  auto again = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(again);
  EXPECT_NE(again->http_version, "HTTP/3");
  // Another attempt in the dark would have raised the count to 2.
  EXPECT_EQ(only_path_entry(*transport).failures, 1u);
}

TEST_F(SendRequestTest, SwitchedOffHttp3NeverOpensADatagramSocketButStillLearns) {
  auto transport = make_transport({.http3_enabled = false});
  for (int i = 0; i < 2; ++i) {
    // assume_h3 does not override the switch: the request still goes over TCP, and the Alt-Svc of
    // the answer is stored all the same.
    auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
    ASSERT_TRUE(response);
    EXPECT_NE(response->http_version, "HTTP/3");
  }
  std::lock_guard lock(transport->endpoints_mutex);
  EXPECT_FALSE(transport->endpoints[0] || transport->endpoints[1]);
  std::lock_guard memory(transport->path_memory_mutex);
  EXPECT_EQ(transport->path_memory.alt_svc.size(), 1u);
}

TEST_F(SendRequestTest, TcpOnlyIgnoresAltSvc) {
  auto transport = make_transport();
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.tcp_only = true});
  ASSERT_TRUE(response);
  std::lock_guard memory(transport->path_memory_mutex);
  // The testbed does announce HTTP/3 on this route, as the first test shows, so an empty map means
  // that the header was passed over and not that it was absent.
  EXPECT_TRUE(transport->path_memory.alt_svc.empty());
}

TEST_F(SendRequestTest, MissingResponseHeadIsAnHttp3ErrorAndIsNotRepeatedOverTcp) {
  // The answer is held back for 2000 ms, four times this limit, so the time-out is reached well
  // before the head arrives.
  auto transport = make_transport({.response_headers_timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);  // the connection is ready
  control("/_test/delay", R"({"path":"/v1/health","ms":2000})");
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.label = "/v1/health", .assume_h3 = true});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().path(), SendError::Path::Http3);
  // The request had already reached the server, which may have acted on it. The error therefore
  // goes to the caller, where a silent repeat could have carried the request out twice.
  EXPECT_EQ(response.error().display(), "error sending request (HTTP/3): response timed out");
  // The testbed logs the delayed request once it has answered it.
  ASSERT_TRUE(testing::eventually([&] { return logged("/v1/health").size() >= 2; }));
  auto entries = logged("/v1/health");
  ASSERT_EQ(entries.size(), 2u);  // the warm-up and the timed-out one, nothing over TCP
  EXPECT_EQ(entries[1]["transport"], "h3");
  EXPECT_EQ(entries[1]["controls"][0], "delay");
}

// A server that dies (or comes back without the connection's state) says nothing at all:
// the request on its connection ends as soon as the silence shows, long before the
// response time-out, and the next request does not reuse the dead connection.
TEST_F(SendRequestTest, ARequestOnAConnectionWhosePeerFellSilentFailsWithoutWaitingOutTheResponseTimeout) {
  // The two limits are far apart on purpose, and the error text tells which mechanism ended the
  // request: "the server stopped answering" comes from the silence, "response timed out" would
  // come from the 60 seconds.
  auto transport = make_transport({.h3_timeout = std::chrono::milliseconds(1000),
                                   .response_headers_timeout = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);  // the connection is ready
  // Makes sure that the connection has carried a request before it is silenced; otherwise the
  // failure could belong to the handshake.
  auto warm = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(warm && warm->http_version == "HTTP/3");
  control("/_test/udp", R"({"drop":true})");
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.label = "/v1/health", .assume_h3 = true});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().path(), SendError::Path::Http3);
  EXPECT_EQ(response.error().display(), "error sending request (HTTP/3): the server stopped answering");
  // UDP is still dropped, so a fresh handshake cannot succeed either, and the one-second
  // h3_timeout bounds the wait before TCP takes over.
  auto next = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_NE(next->http_version, "HTTP/3") << "a new connection, and with UDP dropped that is TCP";
}

// A server that takes its time but acknowledges what it receives is not taken for gone,
// however long the answer takes within the response time-out.
TEST_F(SendRequestTest, ASlowServerThatAcknowledgesIsWaitedFor) {
  auto transport = make_transport({.response_headers_timeout = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);
  // Derived from the limit itself, so the delay stays beyond it if the constant changes. The count
  // goes into the control as milliseconds.
  const auto slow = quic::H3ClientConn::kPeerSilenceLimit * 2;
  control("/_test/delay", R"({"path":"/v1/health","ms":)" + std::to_string(slow.count()) + "}");
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->http_version, "HTTP/3");
  EXPECT_EQ(response->status, 200);
}

// A request whose work holds the testbed's handlers' thread (a large write, a slow build)
// must not silence its HTTP/3 connections: they go on acknowledging, so the client waits for
// the answer instead of taking the server for gone.
TEST_F(SendRequestTest, ARequestThatHoldsTheHandlersThreadLeavesTheConnectionAnswering) {
  auto transport = make_transport({.response_headers_timeout = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);
  const auto held = quic::H3ClientConn::kPeerSilenceLimit * 2;
  // The route is added on the server's own thread, the one that works with the route table. The
  // handler copies held because it runs after this lambda has returned.
  tb.on_server_thread([held](testbed::Server& s) {
    s.routes().add("POST", "/_test/hold-thread", [held](const testbed::Request&, testbed::ServerState&) {
      std::this_thread::sleep_for(held);  // blocks the thread, unlike a delay control
      return testbed::json_response(200, {{"held_ms", held.count()}});
    });
  });
  auto response = send(transport, {.method = "POST", .url = tb.https_url("/_test/hold-thread")}, {.assume_h3 = true});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->http_version, "HTTP/3");
  EXPECT_EQ(response->status, 200);
}

TEST_F(SendRequestTest, StalledBodyEndsWithTheReadTimeout) {
  // The same setting also limits each wait for a piece of the body, which is what this test
  // measures.
  auto transport = make_transport({.h3_timeout = std::chrono::milliseconds(700)});
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);
  control("/_test/stall_body", R"({"path":"/_test/echo","after_bytes":5})");
  HttpRequest request{.method = "POST", .url = tb.https_url("/_test/echo")};
  auto response = send(transport, request, {.assume_h3 = true});
  ASSERT_TRUE(response) << response.error().display();
  ASSERT_EQ(response->http_version, "HTTP/3");
  auto first = run(response->body->next());
  // The outer test is for an error, the inner one for the end of the body: a chunk is there only
  // if both hold.
  ASSERT_TRUE(first && *first);
  // Exactly the five bytes that the control lets through before it stalls.
  EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), "{\"tra");
  const auto start = std::chrono::steady_clock::now();
  auto second = run(response->body->next());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, BodyError::Kind::TimedOut);
  EXPECT_EQ(second.error().text, "HTTP/3 body read timed out");
  // Somewhat less than the 700 ms limit, so that small differences between the two clocks'
  // starting points do not fail the test, while an immediate error still would.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // Once the time-out has been reported the body counts as ended: a further read gives an empty
  // value and not the error again.
  auto end = run(response->body->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Refused alike whether the server tells the body's length (refused at the head), tells none
// (counted while it arrives: chunked over TCP, a stream that just ends over HTTP/3), or
// declares far more than it sends.
TEST_F(SendRequestTest, AnAnswerLargerThanTheRequestTakesIsRefusedOverEitherProtocol) {
  auto transport = make_transport();
  ASSERT_TRUE(send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true}));
  wait_until_connected(transport);
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string refusal = "error: answer refused: larger than the 1048576 bytes this request accepts";
  for (const bool tcp : {true, false}) {
    for (const bool told : {true, false}) {
      SCOPED_TRACE(std::string(tcp ? "TCP" : "HTTP/3") + (told ? ", length told" : ", no length told"));
      // Pads the body to 2097152 bytes, twice kLimit. The override holds for two requests, the
      // refused one and the one taken with the larger limit.
      control("/_test/override", std::string(R"({"path":"/v1/padded","status":200,"body":"{}","pad_to":2097152,)") +
                                     (told ? "" : R"("untold_length":true,)") + R"("times":2})");
      HttpRequest request{.url = tb.https_url("/v1/padded"), .response_limit = kLimit};
      auto refused = send(transport, request, {.tcp_only = tcp, .assume_h3 = !tcp});
      // A refusal is not a SendError: the caller gets a response with the server's status, and the
      // refusal text takes the place of the body.
      ASSERT_TRUE(refused) << refused.error().display();
      EXPECT_EQ(refused->http_version == "HTTP/3", !tcp) << refused->http_version;
      EXPECT_EQ(refused->status, 200);
      EXPECT_EQ(body_of(*refused), refusal);

      // Raised to 2 << 20, the exact size of the padded body, to show that the limit itself is
      // still allowed.
      request.response_limit = std::size_t{2} << 20;
      auto taken = send(transport, request, {.tcp_only = tcp, .assume_h3 = !tcp});
      ASSERT_TRUE(taken) << taken.error().display();
      EXPECT_EQ(body_of(*taken).size(), std::size_t{2} << 20) << "a body of exactly the limit is taken";
    }
    SCOPED_TRACE(std::string(tcp ? "TCP" : "HTTP/3") + ", a gibibyte declared, two bytes sent");
    // 1073741824 bytes are declared and two are sent, so the refusal has to rest on the declared
    // length; counting the bytes that arrive would not reach the limit.
    control("/_test/override", R"({"path":"/v1/padded","status":200,"body":"{}","declare_length":1073741824})");
    auto declared = send(transport, {.url = tb.https_url("/v1/padded"), .response_limit = kLimit},
                         {.tcp_only = tcp, .assume_h3 = !tcp});
    ASSERT_TRUE(declared) << declared.error().display();
    EXPECT_EQ(body_of(*declared), refusal);
  }
  auto after = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(body_of(*after), R"({"ok":true})") << "the connection still serves after a refused body";
}

TEST_F(SendRequestTest, ReconnectUsesZeroRttAndATooEarlyAnswerIsSentAgainOnceConfirmed) {
  auto transport = make_transport();
  leave_session_ticket(transport);

  control("/_test/too_early", R"({"path":"/v1/health"})");
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->http_version, "HTTP/3");
  EXPECT_EQ(response->status, 200);
  auto entries = logged("/v1/health");
  // Two entries from leave_session_ticket, then the early request with its 425, then the repeat.
  // The caller sees just the last answer, so the log is the place where the 425 shows.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2]["status"], 425);
  EXPECT_EQ(entries[2]["controls"][0], "too_early");
  EXPECT_EQ(entries[3]["status"], 200);
}

// After a refusal of the early data (by the server, or by its silence) the request that
// went early reaches the server exactly once, over TCP; the handshake counts as a success.
void SendRequestTest::expect_early_request_goes_over_tcp_once(const std::shared_ptr<Http3Transport>& transport) {
  // The header marks this request, since the warm-up requests went to the same path and would
  // otherwise be counted too.
  auto response = send(transport, {.url = tb.https_url("/v1/health"), .headers = {{"x-venlox-test", "early"}}},
                       {.label = "/v1/health", .assume_h3 = true});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->http_version, "HTTP/3");
  std::size_t seen = 0;
  for (auto& entry : logged("/v1/health")) {
    if (!entry["headers"].contains("x-venlox-test")) continue;
    ++seen;
    EXPECT_EQ(entry["transport"], "https");
  }
  EXPECT_EQ(seen, 1u) << logged("/v1/health").dump();

  // The reconnect may finish after the TCP answer is back, so its log line gets up to 100 times 20
  // ms to appear.
  for (int i = 0; i < 100 && testing::count_log_lines("HTTP/3 connected in") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::count_log_lines("HTTP/3 connected in"), 2u);
  // A refusal of early data must not be logged as a 0-RTT success, as a failed request or as an
  // unusable network; the last of these would go with a broken verdict that keeps later requests
  // off HTTP/3.
  EXPECT_EQ(testing::count_log_lines("with 0-RTT"), 0u);
  EXPECT_EQ(testing::count_log_lines("failed after sending"), 0u);
  EXPECT_EQ(testing::count_log_lines("unavailable on this network"), 0u);
  EXPECT_EQ(only_path_entry(*transport).verdict, PathVerdict::works);
}

TEST_F(SendRequestTest, RefusedEarlyDataSendsTheRequestOverTcpAndKeepsTheVerdict) {
  // Opened before the transport is made, so that the connect line of the warm-up is counted as
  // well.
  ASSERT_TRUE(open_diagnostics_log(tb.dir() / "logs"));
  auto transport = make_transport();
  leave_session_ticket(transport);
  control("/_test/early_data", R"({"refuse":true})");
  expect_early_request_goes_over_tcp_once(transport);
}

TEST_F(SendRequestTest, UnconfirmedEarlyDataCountsAsRefused) {
  ASSERT_TRUE(open_diagnostics_log(tb.dir() / "logs"));
  // A short limit, as the early request has to wait out the silence before it turns to TCP.
  auto transport = make_transport({.h3_timeout = std::chrono::milliseconds(800)});
  leave_session_ticket(transport);
  control("/_test/udp", R"({"drop":true})");  // the early request meets silence
  expect_early_request_goes_over_tcp_once(transport);
}

// The transport's side of the rule; that the delivery-service client asks for it is
// tested through that client.
TEST_F(SendRequestTest, ARequestMarkedNoEarlyDataWaitsForTheHandshake) {
  auto transport = make_transport();
  leave_session_ticket(transport);
  // A 425 would only come to a request sent early.
  control("/_test/too_early", R"({"path":"/v1/health","times":0})");
  auto response = send(transport, {.url = tb.https_url("/v1/health")}, {.assume_h3 = true, .no_early_data = true});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  // The response cannot settle this: a 425 is answered by sending the request again, which ends in
  // 200 as well. A request sent too soon would show up only as a 425 in the log.
  for (auto& entry : logged("/v1/health")) EXPECT_EQ(entry["status"], 200);
}

}  // namespace
}  // namespace venlox::core::net
