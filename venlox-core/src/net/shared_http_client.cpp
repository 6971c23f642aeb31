#include "venlox/core/net/shared_http_client.hpp"

#include <mutex>

#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/server/deployment.hpp"

namespace venlox::core::net {

std::shared_ptr<const HttpClient> shared_http_client(const std::shared_ptr<const std::string>& socks_address) {
  if (!socks_address) return core::shared_http_client();
  static std::mutex mutex;
  static std::string last_address;
  static std::shared_ptr<const HttpClient> proxied;
  std::lock_guard lock(mutex);
  if (!proxied || last_address != *socks_address) {
    proxied = std::make_shared<const HttpClient>(
        HttpClientOptions{.verifier = current_server_trust(), .socks_proxy = *socks_address});
    last_address = *socks_address;
  }
  return proxied;
}

}  // namespace venlox::core::net
