#include "venlox/relay/socket_address.hpp"

#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace venlox::relay {

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  boost::system::error_code error;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    std::optional<unsigned long> scope;
    if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
      // Only a numeric zone: a name would ask the system which interface it means.
      scope = parse_decimal<std::uint32_t>(inner.substr(percent + 1));
      if (!scope) return std::nullopt;
      inner = inner.substr(0, percent);
    }
    auto v6 = boost::asio::ip::make_address_v6(std::string(inner), error);
    if (error) return std::nullopt;
    if (scope) v6.scope_id(*scope);
    return SocketAddress(v6, *port);
  }
  if (host.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return SocketAddress(v4, *port);
}

bool same_socket_address(const SocketAddress& a, const SocketAddress& b) {
  if (a.address() != b.address() || a.port() != b.port()) return false;
  if (!a.address().is_v6()) return true;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b.data());
  return a6->sin6_flowinfo == b6->sin6_flowinfo;
}

}  // namespace venlox::relay
