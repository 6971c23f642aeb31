#include "venlox/core/net/shared_http_client.hpp"

#include <mutex>

#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/server/deployment.hpp"

namespace venlox::core::net {

std::shared_ptr<const HttpClient> shared_http_client(const std::shared_ptr<const std::string>& socks_address) {
  if (!socks_address) return core::shared_http_client();
  static std::mutex mutex;
  static std::string last_address;
  static std::shared_ptr<const ServerVerifier> built_for;
  static std::shared_ptr<const HttpClient> proxied;
  std::lock_guard lock(mutex);
  auto trust = current_server_trust();
  // A client keeps the verifier it was built with: a newly pinned certificate needs a new client.
  if (!proxied || last_address != *socks_address || trust != built_for) {
    proxied = std::make_shared<const HttpClient>(HttpClientOptions{.verifier = trust, .socks_proxy = *socks_address});
    last_address = *socks_address;
    built_for = std::move(trust);
  }
  return proxied;
}

}  // namespace venlox::core::net
