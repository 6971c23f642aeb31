/*
 * Decides whether an exit target is on the allowlist and opens the TCP connection to it.
 * exit_allowed passes a target as soon as one entry matches both port and host, so an empty list
 * allows nothing. connect_exit does not consult the list; it takes an address from the overrides
 * or the resolver and tries the candidates in turn.
 */
#include "venlox/relay/exit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool allow_entry_matches(const AllowEntry& entry, std::string_view host, std::uint16_t port) {
  // An entry without a port matches every port.
  if (entry.port && *entry.port != port) return false;
  return allow_entry_host_matches(entry, host);
}

bool allow_entry_host_matches(const AllowEntry& entry, std::string_view host) {
  switch (entry.host) {
    case AllowEntry::Host::Exact:
      return equal_ascii_nocase(entry.text, host);
    case AllowEntry::Host::Suffix:
      // A plain comparison of the tail: .test matches a.test but not test, which is shorter. The
      // size check must come first, or the subtraction would wrap around.
      return host.size() >= entry.text.size() &&
             equal_ascii_nocase(host.substr(host.size() - entry.text.size()), entry.text);
    case AllowEntry::Host::Any:
      return true;
    case AllowEntry::Host::Never:
      return false;
  }
  return false;
}

bool exit_allowed(const std::vector<AllowEntry>& allowlist, std::string_view host, std::uint16_t port) {
  for (const auto& entry : allowlist) {
    if (allow_entry_matches(entry, host, port)) return true;
  }
  return false;
}

// The host is held by value because the coroutine outlives the call expression. The overrides are
// a reference and must stay alive until the coroutine has started and looked the host up.
asio::awaitable<std::expected<tcp::socket, std::error_code>> connect_exit(std::string host, std::uint16_t port,
                                                                          const HostOverrides& overrides) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  if (auto found = overrides.find(host); found != overrides.end()) {
    // An override replaces name resolution altogether and leaves exactly one candidate.
    candidates.emplace_back(found->second, port);
  } else {
    // asio's resolver runs getaddrinfo on a thread of its own, never on the runtime's.
    tcp::resolver resolver(executor);
    auto [error, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(static_cast<std::error_code>(error));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
    if (candidates.empty()) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  }
  std::error_code last = std::make_error_code(std::errc::host_unreachable);
  for (const auto& candidate : candidates) {
    // Each attempt gets a new socket, so nothing of a failed connect carries over. If all fail,
    // the caller sees the error of the last one.
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
    if (!error) co_return std::move(socket);
    last = static_cast<std::error_code>(error);
  }
  co_return std::unexpected(last);
}

}  // namespace venlox::relay
