// The TCP client against the testbed: the certificate rule (pin or trust store) and the
// key-exchange group negotiated on both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testbed_server.hpp"
#include "venlox/core/net/http_client.hpp"

namespace venlox::core::net {
namespace {

using testing::TestbedServer;

// The body is the two bytes {}, an empty JSON object, so it agrees with the content type sent
// beside it.
HttpRequest echo_request(const std::string& url) {
  HttpRequest request{.method = "POST", .url = url};
  request.headers.emplace_back("content-type", "application/json");
  request.body = crypto::Bytes{'{', '}'};
  return request;
}

// Reads the newest entry of the request log, so call it right after the request in question. The
// log is touched on the server's thread, and the wait there makes it safe to fill the local by
// reference. The result is empty when nothing was logged or the entry's tls_group is not a string.
std::string last_logged_group(TestbedServer& tb) {
  std::string group;
  tb.on_server_thread([&](testbed::Server& s) {
    auto entries = s.state().request_log.entries_since(0);
    if (!entries.empty() && entries.back()["tls_group"].is_string()) group = entries.back()["tls_group"].get<std::string>();
  });
  return group;
}

TEST(TcpClient, PinnedServerNegotiatesTheHybridGroupOnBothSides) {
  TestbedServer tb;
  HttpClient client({.verifier = build_server_verifier(tb.pin())});
  auto response = client.perform(echo_request(tb.https_url("/_test/echo")));
  // An assertion rather than an expectation, because the lines below dereference the response.
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->tls_group, "X25519MLKEM768");
  // The client's own report is checked against the server's log, so a client that merely named the
  // group it hoped for would fail here.
  EXPECT_EQ(last_logged_group(tb), "X25519MLKEM768");
  auto body = nlohmann::json::parse(response->body);
  EXPECT_EQ(body["method"], "POST");
}

TEST(TcpClient, ServerThatOnlySpeaksX25519StillCompletes) {
  // The server accepts this one group, so the handshake completes only if the client offers X25519
  // besides the hybrid group.
  TestbedServer tb(testbed::ServerOptions{.tls_groups = "X25519"});
  HttpClient client({.verifier = build_server_verifier(tb.pin())});
  auto response = client.perform(echo_request(tb.https_url("/_test/echo")));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->tls_group, "X25519");
  EXPECT_EQ(last_logged_group(tb), "X25519");
}

TEST(TcpClient, CertificateRuleIsPinOrTrustStore) {
  TestbedServer tb;
  CertificatePin wrong = tb.pin();
  // Flipping the lowest bit of the first byte gives a pin that surely differs from the real one:
  // 0x3a would become 0x3b.
  wrong[0] ^= 1;
  const struct {
    const char* why;
    std::shared_ptr<const ServerVerifier> verifier;
    bool connects;
  } cases[] = {
      {"pin matches", build_server_verifier(tb.pin()), true},
      {"no pin, self-signed is not in the trust store", build_server_verifier(std::nullopt), false},
      {"wrong pin falls back to the trust store", build_server_verifier(wrong), false},
      {"built-in roots alone", nullptr, false},
  };
  for (const auto& c : cases) {
    // A new client for each case, so a connection accepted under one verifier cannot carry the
    // request of the next.
    HttpClient client({.verifier = c.verifier});
    auto response = client.perform(echo_request(tb.https_url("/_test/echo")));
    EXPECT_EQ(response.has_value(), c.connects) << c.why;
    if (!response) {
      EXPECT_EQ(response.error().path(), SendError::Path::Tcp) << c.why;
      // The refusal is recognisable as an untrusted certificate, not an unreachable server.
      const auto* tls = dynamic_cast<const TlsError*>(response.error().cause().get());
      // The cast gives null both for a missing cause and for one of another type, and the
      // assertion stops the test before kind() is read through it.
      ASSERT_NE(tls, nullptr) << c.why << ": " << response.error().display();
      EXPECT_EQ(tls->kind(), TlsError::Kind::InvalidCertificate) << c.why;
    }
  }
}

// The operating system's roots are read by the first check that gets past the pin, not when
// the verifier is made: a bundle written after the verifier was made is the one that decides.
TEST(TcpClient, TrustStoreIsReadAtTheFirstCheckThatNeedsIt) {
  TestbedServer tb;
  const auto bundle = tb.dir() / "bundle.pem";
  // This path is not created here, so the folder adds no certificates and the bundle alone
  // decides.
  const auto no_folder = tb.dir() / "no-such-folder";
  CertificatePin wrong = tb.pin();
  wrong[0] ^= 1;
  const struct {
    const char* why;
    std::optional<CertificatePin> pin;
    bool bundle_written;  // the server's certificate in the bundle, after the verifier is made
    bool connects;
  } cases[] = {
      {"no pin, the server's certificate in the bundle", std::nullopt, true, true},
      {"a wrong pin, the server's certificate in the bundle", wrong, true, true},
      {"a matching pin with no bundle at all", tb.pin(), false, true},
      {"no pin and no bundle: the built-in roots, which do not hold it", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // Clears what an earlier case wrote; without it the last case would find the server's
    // certificate and connect. Removing a file that does not exist is no error, which the first
    // pass relies on.
    std::filesystem::remove(bundle);
    auto verifier = build_server_verifier(c.pin, bundle, no_folder);
    if (c.bundle_written) {
      // The temporary stream is closed at the end of this statement, so the whole certificate is
      // on disk before the client connects.
      std::ofstream(bundle) << tb.server().tls_identity().certificate_pem;
    }
    HttpClient client({.verifier = verifier});
    auto response = client.perform(echo_request(tb.https_url("/_test/echo")));
    EXPECT_EQ(response.has_value(), c.connects) << c.why << (response ? "" : ": " + response.error().display());
  }
}

TEST(TcpClient, AltSvcHeaderOfTheTestbedReachesTheResponse) {
  TestbedServer tb;
  // The call returns only after the value is set, so the request below is answered with it.
  tb.on_server_thread([](testbed::Server& s) { s.state().alt_svc = "h3=\":1234\"; ma=60"; });
  HttpClient client({.verifier = build_server_verifier(tb.pin())});
  auto response = client.perform(HttpRequest{.method = "GET", .url = tb.https_url("/_test/controls")});
  ASSERT_TRUE(response) << response.error().display();
  bool found = false;
  // The name is compared exactly, so the header must reach the response in lower case. The result
  // accumulates over all headers, wherever this one stands.
  for (const auto& [name, value] : response->headers) found |= name == "alt-svc" && value == "h3=\":1234\"; ma=60";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace venlox::core::net
