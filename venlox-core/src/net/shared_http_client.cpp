#include "venlox/core/net/shared_http_client.hpp"

#include <cstring>
#include <mutex>
#include <optional>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "venlox/core/net/server_trust.hpp"

namespace venlox::core::net {

namespace {

// "1.2.3.4:1080" or "[fe80::1%2]:1080" as a socket address; none when it is not numeric.
std::optional<sockaddr_storage> parse_socket_address(std::string_view text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  sockaddr_storage out{};
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return out;
}

}  // namespace

bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

bool same_proxy_address(std::string_view a, std::string_view b) {
  const auto x = parse_socket_address(a);
  const auto y = parse_socket_address(b);
  if (x && y) return same_socket_address(*x, *y);
  // A name rather than a numeric address: the texts decide.
  return !x && !y && a == b;
}

std::shared_ptr<const HttpClient> shared_http_client(NetContext& net,
                                                     const std::shared_ptr<const std::string>& socks_address) {
  std::lock_guard lock(net.clients_lock);
  if (!socks_address) {
    // Built once per context: a trust installed later does not replace it.
    if (!net.direct) net.direct = std::make_shared<const HttpClient>(HttpClientOptions{.verifier = net.http_trust});
    return net.direct;
  }
  // One proxied client, for the last address asked for; building does no network I/O, so the
  // lock is held over it.
  if (!net.proxied || !same_proxy_address(net.proxied_address, *socks_address)) {
    net.proxied = std::make_shared<const HttpClient>(HttpClientOptions{.verifier = net.http_trust, .socks_proxy = *socks_address});
    net.proxied_address = *socks_address;
  }
  // The client copied the address, but whatever the address stands for (a running shim)
  // must outlive the request too: the client handed out keeps the caller's address alive.
  struct Held {
    std::shared_ptr<const HttpClient> client;
    std::shared_ptr<const std::string> address;
  };
  auto held = std::make_shared<const Held>(Held{.client = net.proxied, .address = socks_address});
  return std::shared_ptr<const HttpClient>(held, held->client.get());
}

}  // namespace venlox::core::net
