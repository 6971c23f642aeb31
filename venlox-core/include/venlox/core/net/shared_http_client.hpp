#pragma once
// The HTTP clients that server callers share: one direct client, built once, and one through
// the overlay's local SOCKS5 proxy, rebuilt when another proxy address is asked for. Both take
// the HTTP TLS slot as it is when they are built.
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/net_context.hpp"

namespace venlox::core::net {

// Full socket-address equality: family, address and port, and for IPv6 also the flow
// information and the scope id.
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b);
// Two proxy addresses in their text form ("host:port", "[v6%scope]:port") compared as
// socket addresses; texts that are not numeric addresses compare as texts.
bool same_proxy_address(std::string_view a, std::string_view b);

// Without an address the context's direct client; with one the client of the last address
// given, through that proxy, holding the given address (and whatever shares its lifetime,
// such as the overlay's route) for as long as the client handed out is held.
std::shared_ptr<const HttpClient> shared_http_client(NetContext& net,
                                                     const std::shared_ptr<const std::string>& socks_address);

}  // namespace venlox::core::net
