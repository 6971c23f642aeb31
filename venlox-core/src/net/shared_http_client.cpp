#include "venlox/core/net/shared_http_client.hpp"

#include <mutex>

#include "venlox/core/net/server_trust.hpp"

namespace venlox::core::net {

std::shared_ptr<const HttpClient> shared_http_client(NetContext& net,
                                                     const std::shared_ptr<const std::string>& socks_address) {
  auto trust = current_server_trust(net);
  std::lock_guard lock(net.clients_lock);
  if (!socks_address) {
    // Rebuilt only when the installed trust changes (once per run outside tests).
    if (!net.direct || trust != net.direct_built_for) {
      net.direct = std::make_shared<const HttpClient>(HttpClientOptions{.verifier = trust});
      net.direct_built_for = std::move(trust);
    }
    return net.direct;
  }
  if (!net.proxied || net.proxied_address != *socks_address || trust != net.proxied_built_for) {
    net.proxied = std::make_shared<const HttpClient>(HttpClientOptions{.verifier = trust, .socks_proxy = *socks_address});
    net.proxied_address = *socks_address;
    net.proxied_built_for = std::move(trust);
  }
  return net.proxied;
}

}  // namespace venlox::core::net
