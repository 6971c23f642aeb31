// The proxy client is rebuilt exactly when the proxy's socket address differs: the address
// and port, and for IPv6 also the scope id and the flow information.
#include <gtest/gtest.h>

#include <cstring>

#include <netinet/in.h>

#include "venlox/core/net/shared_http_client.hpp"

namespace venlox::relay {
namespace {

TEST(HttpProxyAddress, TextFormsCompareAsSocketAddresses) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080", true},
      {"127.0.0.1:1080", "127.0.0.1:1081", false},
      {"127.0.0.1:1080", "127.0.0.2:1080", false},
      {"[::1]:1080", "[0:0:0:0:0:0:0:1]:1080", true},
      {"[::1]:1080", "127.0.0.1:1080", false},
      {"[fe80::1%1]:1080", "[fe80::1%1]:1080", true},
      {"[fe80::1%1]:1080", "[fe80::1%2]:1080", false},
      {"[fe80::1%1]:1080", "[fe80::1]:1080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::net::same_proxy_address(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(HttpProxyAddress, FlowInformationCounts) {
  sockaddr_storage a{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(1080);
  v6.sin6_addr = in6addr_loopback;
  sockaddr_storage b = a;
  EXPECT_TRUE(core::net::same_socket_address(a, b));
  reinterpret_cast<sockaddr_in6&>(b).sin6_flowinfo = htonl(5);
  EXPECT_FALSE(core::net::same_socket_address(a, b));
  b = a;
  reinterpret_cast<sockaddr_in6&>(b).sin6_scope_id = 3;
  EXPECT_FALSE(core::net::same_socket_address(a, b));
}

}  // namespace
}  // namespace venlox::relay
