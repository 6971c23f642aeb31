// The connect rules of a streamed exchange against the testbed: a name pinned to one address
// is never looked up and a socket to any other address is refused; a direct exchange takes
// no proxy, not even one the environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testbed_server.hpp"
#include "venlox/core/net/streamed_exchange.hpp"

namespace venlox::core::net {
namespace {

using testing::TestbedServer;

std::string url_at(const std::string& host, std::uint16_t port) {
  return "https://" + host + ":" + std::to_string(port) + "/_test/controls";
}

TEST(ConnectRules, APinnedNameGoesToItsAddressAndNowhereElse) {
  TestbedServer tb;
  const HttpClient client({.verifier = build_server_verifier(tb.pin())});
  const std::uint16_t port = tb.server().https_port();
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const auto other = boost::asio::ip::make_address("127.0.0.2");
  const struct {
    const char* why;
    std::string host;  // of the URL
    PinnedAddress pinned;
    bool connects;
  } cases[] = {
      {"a name no lookup knows, pinned to the server", "pinned.invalid", {"pinned.invalid", port, loopback}, true},
      {"the server's address itself", "127.0.0.1", {"127.0.0.1", port, loopback}, true},
      {"an address other than the pinned one", "127.0.0.1", {"127.0.0.1", port, other}, false},
      {"the pinned address on another port", "127.0.0.1", {"127.0.0.1", static_cast<std::uint16_t>(port + 1), loopback}, false},
  };
  for (const auto& c : cases) {
    const StreamedRequest request{.url = url_at(c.host, port), .rules = {.pinned = c.pinned}};
    const auto answer = exchange_streamed(client, request);
    EXPECT_EQ(answer.has_value(), c.connects) << c.why << (answer ? "" : ": " + answer.error().display());
    if (answer) {
      EXPECT_EQ(answer->status, 200) << c.why;
    }
  }
}

// Sets the environment's proxy variables for one test and puts the old ones back after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ConnectRules, ADirectExchangeIgnoresTheEnvironmentsProxy) {
  TestbedServer tb;
  const HttpClient client({.verifier = build_server_verifier(tb.pin())});
  // A proxy nobody listens at: an exchange that takes it cannot connect.
  const ProxyEnvironment environment("http://127.0.0.1:1");
  const auto proxied = exchange_streamed(client, StreamedRequest{.url = tb.https_url("/_test/controls")});
  ASSERT_FALSE(proxied) << "the environment's proxy is in force";
  const auto direct =
      exchange_streamed(client, StreamedRequest{.url = tb.https_url("/_test/controls"), .rules = {.direct = true}});
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->status, 200);
}

}  // namespace
}  // namespace venlox::core::net
