#pragma once
// The HTTP clients that server callers share: one direct client, and one through the
// overlay's local SOCKS5 proxy, rebuilt when the proxy address or the server trust changes.
#include <memory>
#include <string>

#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/net_context.hpp"

namespace venlox::core::net {

// Without an address the context's direct client; with one the client of the last address
// given, through that proxy.
std::shared_ptr<const HttpClient> shared_http_client(NetContext& net,
                                                     const std::shared_ptr<const std::string>& socks_address);

}  // namespace venlox::core::net
