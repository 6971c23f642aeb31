/*
 * Fetches a page or an image for a link preview over https, following redirects itself so that
 * each new target is checked before a connection is made. fetch_preview_bytes drives the loop: it
 * reads the URL, looks up the host on a blocking pool, refuses addresses that are not admitted,
 * then runs one GET pinned to the first address. The GET's head and body callbacks share one
 * HopExchange, where they leave an error, a redirect target or the bytes. One deadline covers
 * lookups, waits for a pool thread and transfers, and a redirect does not restart it.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/net/streamed_exchange.hpp"
#include "venlox/core/net/url_reading.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/link_preview/preview_fetch.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::link_preview {

namespace asio = boost::asio;

namespace {

using FetchOutcome = std::expected<FetchedResource, PreviewFetchError>;

// The status stays 0 except for UnexpectedStatus, which carries the HTTP status that was refused.
PreviewFetchError fetch_error(PreviewFetchErrorKind kind, long status = 0) { return PreviewFetchError{kind, status}; }

// ---- addresses ----------------------------------------------------------------------

// Any scheme reads, so that another than https is refused as such rather than as unreadable.
std::optional<core::net::ReadUrl> read_preview_url(std::string_view text) {
  return core::net::read_url(text, core::net::UrlSchemes::any);
}

// One hop's target after the scheme, port and host checks.
struct HopTarget {
  std::string url;   // as the HTTP client writes it back
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  // Set when the host is itself an IP address: the lookup is then skipped, but the address check
  // is not.
  std::optional<IpAddress> literal;
};

// Looks at the port alone; address_admitted later ties the test site's port to that site's own
// address.
bool port_admitted(const PreviewNetwork& network, std::uint16_t port) {
  return port == 443 || (network.test_site && port == network.test_site->port);
}

// The first failed check decides the error: an http URL on port 80 gives SchemeNotAllowed, not
// PortNotAllowed.
std::expected<HopTarget, PreviewFetchError> hop_target(const PreviewNetwork& network, std::string_view text) {
  auto url = read_preview_url(text);
  if (!url) return std::unexpected(fetch_error(PreviewFetchErrorKind::InvalidUrl));
  if (url->scheme != "https") return std::unexpected(fetch_error(PreviewFetchErrorKind::SchemeNotAllowed));
  // An absent port becomes 0 and is refused below; no default is filled in here.
  const int port = url->port ? std::atoi(url->port->c_str()) : 0;
  // The range is checked on the int, before narrowing: 65979 would otherwise wrap to 443 and be
  // admitted.
  if (port <= 0 || port > 65535 || !port_admitted(network, static_cast<std::uint16_t>(port))) {
    return std::unexpected(fetch_error(PreviewFetchErrorKind::PortNotAllowed));
  }
  // Both are references into url and are moved from below, so url must not be read once target is
  // built.
  auto& host = url->host;
  auto& full = url->url;
  if (!host || host->empty() || !full) return std::unexpected(fetch_error(PreviewFetchErrorKind::InvalidUrl));
  HopTarget target{.url = std::move(*full), .host = std::move(*host), .port = static_cast<std::uint16_t>(port)};
  // "[::1]" becomes "::1", the form that make_address parses.
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  // A parse error here is no failure of the hop: it means the host is a name and has to be looked
  // up.
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(target.host, not_literal);
  if (!not_literal) target.literal = literal;
  return target;
}

// A port other than 443 is the test site's: there only the site's own address is admitted,
// never a public one.
bool address_admitted(const PreviewNetwork& network, const IpAddress& address, std::uint16_t port) {
  if (port != 443) return network.test_site && address == network.test_site->address && port == network.test_site->port;
  return is_public_address(address);
}

// What is left of the deadline now, in whole milliseconds (zero or less when it has passed).
std::chrono::milliseconds time_left(PreviewClock::time_point deadline) {
  // The cast truncates toward zero, so with 0.4 ms left this gives 0 and callers treat the
  // deadline as passed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PreviewClock::now());
}

using LookupResult = std::expected<std::vector<IpAddress>, std::string>;
using LookupChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LookupResult)>;

// A place among the lookups in flight, given back when the posted lookup is done with (run,
// skipped or dropped with the pool); none when all are taken.
std::shared_ptr<PreviewLookupSlots> take_lookup_slot(const std::shared_ptr<PreviewLookupSlots>& slots) {
  // Counting first and undoing it when over the limit keeps two callers from both taking the last
  // place. If the limit were 4 with 3 in flight, fetch_add returns 3 and the caller is admitted;
  // the next one gets 4, steps back and is refused.
  if (slots->in_flight.fetch_add(1) >= kPreviewLookupsInFlight) {
    slots->in_flight.fetch_sub(1);
    return nullptr;
  }
  // This pointer deletes nothing: its deleter gives the place back, and the captured slots keep
  // the counter alive until then.
  return std::shared_ptr<PreviewLookupSlots>(slots.get(), [slots](PreviewLookupSlots*) { slots->in_flight.fetch_sub(1); });
}

// The lookup runs on the blocking pool; the deadline does not wait for it. A lookup that
// reaches a pool thread only after the deadline is awaited by no one and asks nothing.
asio::awaitable<std::expected<std::vector<IpAddress>, PreviewFetchError>> lookup_host_until(
    asio::thread_pool& pool, const std::shared_ptr<PreviewLookupSlots>& lookups, const PreviewResolver& resolve,
    const std::string& host, std::uint16_t port, PreviewClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Nobody queues for a place: when none is free, the lookup fails at once.
  auto slot = take_lookup_slot(lookups);
  if (!slot) co_return std::unexpected(fetch_error(PreviewFetchErrorKind::LookupFailed));
  auto executor = co_await asio::this_coro::executor;
  // Shared with the posted lambda, because a slow lookup may send its result after this coroutine
  // has returned. Room for one result lets try_send store it even if no receive is waiting yet.
  auto channel = std::make_shared<LookupChannel>(executor, 1);
  // The resolver and host are copied because the parameters are references that may be gone when a
  // pool thread gets here. The slot moves in as well, so a lookup that overruns the deadline still
  // counts as in flight until it returns.
  auto lookup = [channel, resolve, host, port, deadline, slot = std::move(slot)] {
    if (time_left(deadline).count() <= 0) return;
    channel->try_send(boost::system::error_code{}, resolve(host, port));
  };
  asio::post(pool, std::move(lookup));
  asio::steady_timer timer(executor, deadline);
  // as_tuple delivers errors as values, so a failed receive ends the race instead of throwing.
  auto receive = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever finishes first cancels the other; index 0 is the lookup, index 1 the timer.
  auto race = std::move(receive) || std::move(expire);
  auto race_joined = core::await_join(std::move(race));
  auto raced = co_await std::move(race_joined);
  if (raced.index() == 1) co_return std::unexpected(fetch_error(PreviewFetchErrorKind::TimedOut));
  auto [error, result] = std::move(std::get<0>(raced));
  // The resolver's message is dropped here. An empty list counts as a failure, which lets the
  // caller use front() on a successful result.
  if (error || !result || result->empty()) co_return std::unexpected(fetch_error(PreviewFetchErrorKind::LookupFailed));
  co_return std::move(*result);
}

// ---- one request ----------------------------------------------------------------------

struct HopRequest {
  HopTarget target;
  // The address that passed address_admitted, and the one the connection is held to.
  IpAddress pinned;
  PreviewFetchKind kind = PreviewFetchKind::Page;
  PreviewClock::time_point deadline;
  std::shared_ptr<const core::net::ServerVerifier> verifier;
};

// To be read in the order error, location, body: an image refused midway leaves both an error and
// the bytes collected until then.
struct HopAnswer {
  std::optional<PreviewFetchError> error;
  std::optional<std::string> location;  // a redirect's raw Location
  std::vector<std::uint8_t> body;
};

// A header value as sent, when it holds only visible ASCII and tabs.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Strips spaces and tabs at both ends; the result still points into the caller's text.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// What one hop has read so far, between the client's head and body calls.
struct HopExchange {
  PreviewFetchKind kind = PreviewFetchKind::Page;
  // Largest body in bytes. The body never grows past it, so the subtraction in take_body_piece
  // cannot wrap.
  std::size_t cap = 0;
  bool head_decided = false;  // a final status was read and accepted for its body
  bool cut = false;           // a page reached its cap: the rest is not read
  HopAnswer answer;
};

// Names are compared exactly, so the list must hold them in lower case. The first of several equal
// names wins, and the view returned is valid only as long as the list.
std::optional<std::string_view> first_header(const core::net::HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return trim_ows(value);
  return std::nullopt;
}

// The whole head is in: redirect, refuse or read on. False stops the transfer.
bool decide_on_head(HopExchange& exchange, long status, const core::net::HeaderList& headers) {
  if (exchange.head_decided) return true;  // trailers
  // The redirect is not followed here: the raw Location goes back to fetch_preview_bytes, which
  // puts the new target through the same checks. A 3xx without a usable Location, such as a plain
  // 304, is refused with its status.
  if (status >= 300 && status <= 399) {
    const auto location = first_header(headers, "location");
    if (!location || !visible_ascii(*location)) {
      exchange.answer.error = fetch_error(PreviewFetchErrorKind::UnexpectedStatus, status);
    } else {
      exchange.answer.location = std::string(*location);
    }
    return false;
  }
  if (status < 200 || status > 299) {
    exchange.answer.error = fetch_error(PreviewFetchErrorKind::UnexpectedStatus, status);
    return false;
  }
  auto content_type = first_header(headers, "content-type");
  // A value with other bytes counts as missing, and a missing type is refused.
  if (content_type && !visible_ascii(*content_type)) content_type.reset();
  if (!preview_content_type_allowed(exchange.kind, content_type)) {
    exchange.answer.error = fetch_error(PreviewFetchErrorKind::ContentTypeRefused);
    return false;
  }
  // An image that announces too many bytes is refused before its body is read. Pages skip this,
  // since they are cut at the cap instead.
  if (exchange.kind == PreviewFetchKind::Image) {
    if (const auto length = first_header(headers, "content-length")) {
      std::uint64_t told = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), told);
      // A malformed length such as "12abc" is ignored, and the cap on the body still applies. A
      // number too big for 64 bits is surely above the cap, so it is refused too.
      const bool exact = ec == std::errc() && end == length->data() + length->size();
      if ((exact && told > exchange.cap) || ec == std::errc::result_out_of_range) {
        exchange.answer.error = fetch_error(PreviewFetchErrorKind::TooLarge);
        return false;
      }
    }
  }
  // Set after the refusals above, because take_body_piece and perform_hop take it as leave to use
  // the body.
  exchange.head_decided = true;
  return true;
}

// A piece of the body within the cap: a page is cut there, an image refused.
bool take_body_piece(HopExchange& exchange, crypto::ByteView piece) {
  if (!exchange.head_decided) return false;
  auto& body = exchange.answer.body;
  // With a cap of 100 and 90 bytes held, room is 10. A piece of 10 fits and reading goes on; a
  // piece of 25 fails an image, while a page keeps the first 10 bytes and stops.
  const std::size_t room = exchange.cap - body.size();
  if (piece.size() <= room) {
    body.insert(body.end(), piece.begin(), piece.end());
    return true;
  }
  if (exchange.kind == PreviewFetchKind::Image) {
    exchange.answer.error = fetch_error(PreviewFetchErrorKind::TooLarge);
    return false;
  }
  body.insert(body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(room));
  exchange.cut = true;
  return false;
}

// The fence of one hop as the client's connect rules: https only, no proxy, and the
// connection to the checked address and nowhere else.
core::net::ConnectRules hop_rules(const HopRequest& request) {
  // Without the pin, a second lookup at connect time could yield an address that was never
  // checked.
  return core::net::ConnectRules{
      .https_only = true,
      .direct = true,
      .pinned = core::net::PinnedAddress{.host = request.target.host, .port = request.target.port, .address = request.pinned},
      .user_agent = std::string(kPreviewUserAgent)};
}

// One GET on a client of its own, blocking; the caller runs it on the blocking pool.
HopAnswer perform_hop(const HopRequest& request) {
  // Both callbacks capture this by reference, which works because the exchange blocks and is over
  // before this function returns.
  HopExchange exchange{.kind = request.kind,
                       .cap = request.kind == PreviewFetchKind::Page ? kPreviewPageCap : kPreviewImageCap};
  const core::net::HttpClient client({.verifier = request.verifier});
  core::net::StreamedRequest get{
      .url = request.target.url,
      .headers = {{"Accept", std::string(request.kind == PreviewFetchKind::Page ? kPreviewPageAccept : kPreviewImageAccept)}},
      .on_head = [&](std::uint16_t status, const core::net::HeaderList& headers) {
        return decide_on_head(exchange, status, headers);
      },
      .on_body = [&](crypto::ByteView piece) { return take_body_piece(exchange, piece); },
      .rules = hop_rules(request)};
  // The time the hop waited for a pool thread is spent: it gets only what is left now.
  const auto left = time_left(request.deadline);
  if (left.count() <= 0) return HopAnswer{.error = fetch_error(PreviewFetchErrorKind::TimedOut)};
  get.overall_timeout = left;

  const auto result = core::net::exchange_streamed(client, get);
  // What the callbacks recorded comes before the result: they stop the transfer by returning
  // false, so the exchange may report a failure even for a redirect or a page cut at its cap.
  if (exchange.answer.error || exchange.answer.location || exchange.cut) return std::move(exchange.answer);
  if (result && exchange.head_decided) return std::move(exchange.answer);
  // The error is read only when there is no result; a success without an accepted head ends as
  // RequestFailed.
  const bool timed_out = !result && result.error().tcp_failure() == core::SendError::TcpFailure::TimedOut;
  return HopAnswer{.error = fetch_error(timed_out ? PreviewFetchErrorKind::TimedOut : PreviewFetchErrorKind::RequestFailed)};
}

}  // namespace

std::string_view preview_fetch_error_name(PreviewFetchErrorKind kind) {
  switch (kind) {
    case PreviewFetchErrorKind::InvalidUrl: return "InvalidUrl";
    case PreviewFetchErrorKind::SchemeNotAllowed: return "SchemeNotAllowed";
    case PreviewFetchErrorKind::PortNotAllowed: return "PortNotAllowed";
    case PreviewFetchErrorKind::AddressNotPublic: return "AddressNotPublic";
    case PreviewFetchErrorKind::LookupFailed: return "LookupFailed";
    case PreviewFetchErrorKind::TooManyRedirects: return "TooManyRedirects";
    case PreviewFetchErrorKind::TimedOut: return "TimedOut";
    case PreviewFetchErrorKind::UnexpectedStatus: return "UnexpectedStatus";
    case PreviewFetchErrorKind::ContentTypeRefused: return "ContentTypeRefused";
    case PreviewFetchErrorKind::TooLarge: return "TooLarge";
    case PreviewFetchErrorKind::RequestFailed: return "RequestFailed";
  }
  // Reached only by a value that matches none of the enumerators.
  return "RequestFailed";
}

// Blocks in getaddrinfo, so it belongs on a pool thread. The system's order is kept, and that
// matters: the fetch connects to the first address.
std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
    return std::unexpected(std::string(::gai_strerror(failed)));
  }
  // Takes over the list only after success, and frees it on the way out.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The socket structure holds network byte order, while address_v4 takes a host-order
      // integer.
      address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      // The scope id is part of the address, so equal bytes with different scopes remain separate
      // entries.
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

bool is_public_ipv4(const asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  auto in = [a](std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == network;
  };
  constexpr auto ip = [](unsigned x, unsigned y, unsigned z, unsigned w) { return (x << 24) | (y << 16) | (z << 8) | w; };
  if (in(ip(0, 0, 0, 0), 8) || in(ip(10, 0, 0, 0), 8) || in(ip(100, 64, 0, 0), 10) || in(ip(127, 0, 0, 0), 8) ||
      in(ip(169, 254, 0, 0), 16) || in(ip(172, 16, 0, 0), 12) || in(ip(192, 0, 0, 0), 24) ||
      in(ip(192, 0, 2, 0), 24) || in(ip(192, 88, 99, 0), 24) || in(ip(192, 168, 0, 0), 16) ||
      in(ip(198, 18, 0, 0), 15) || in(ip(198, 51, 100, 0), 24) || in(ip(203, 0, 113, 0), 24)) {
    return false;
  }
  return a < ip(224, 0, 0, 0);
}

// IPv6 forms that carry an IPv4 address are judged by that inner address, so a private one cannot
// pass in IPv6 dress.
bool is_public_address(const IpAddress& address) {
  if (address.is_v4()) return is_public_ipv4(address.to_v4());
  const auto bytes = address.to_v6().to_bytes();
  std::array<std::uint16_t, 8> g{};
  // Joins the 16 bytes into eight groups in host order, as they are written in text.
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  auto v4_of = [&](std::size_t hi, std::size_t lo) {
    return asio::ip::address_v4((std::uint32_t{g[hi]} << 16) | g[lo]);
  };
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) return is_public_ipv4(v4_of(6, 7));
  // Under 0064 only the NAT64 prefix 64:ff9b::/96 can pass, and then only with a public inner
  // address.
  if (g[0] == 0x0064) {
    const bool nat64 = g[1] == 0xFF9B && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0;
    return nat64 && is_public_ipv4(v4_of(6, 7));
  }
  if (g[0] == 0x2002) return is_public_ipv4(v4_of(1, 2));
  // Only 2000::/3 goes on, which drops ::1, fc00::/7, fe80::/10 and multicast.
  if ((g[0] & 0xE000) != 0x2000) return false;
  // Refuses 2001::/23 and the documentation prefix 2001:db8::/32.
  if (g[0] == 0x2001) return g[1] >= 0x0200 && g[1] != 0x0DB8;
  return g[0] < 0x3FF0 || g[0] > 0x3FFF;
}

bool preview_content_type_allowed(PreviewFetchKind kind, std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters are dropped and case is folded, so "Text/HTML; charset=utf-8" compares as
  // "text/html".
  std::string media(text::trim_unicode_white_space(content_type->substr(0, content_type->find(';'))));
  for (char& c : media)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (media.empty()) return false;
  if (kind == PreviewFetchKind::Page) return media == "text/html" || media == "application/xhtml+xml";
  return media == "image/jpeg" || media == "image/jpg" || media == "image/png" || media == "image/gif" ||
         media == "image/webp";
}

// Any scheme resolves, so a redirect to http is refused by hop_target as SchemeNotAllowed, not
// here as InvalidUrl.
std::optional<std::string> resolve_preview_reference(std::string_view base, std::string_view reference) {
  return core::net::resolve_url_reference(base, reference, core::net::UrlSchemes::any);
}

// pool and network are held by reference across suspensions, so both must outlive the coroutine.
asio::awaitable<std::expected<FetchedResource, PreviewFetchError>> fetch_preview_bytes(
    asio::thread_pool& pool, std::shared_ptr<PreviewLookupSlots> lookups, const PreviewNetwork& network,
    std::string url, PreviewFetchKind kind, PreviewClock::time_point deadline) {
  // Built on first need and reused by later hops of this fetch.
  std::shared_ptr<const core::net::ServerVerifier> system_roots;
  std::string current = std::move(url);
  for (int requests = 0;; ++requests) {
    // The first request counts too: if the limit were 3, three requests would go out and a third
    // redirect would end here.
    if (requests >= kPreviewMaxRequests) co_return std::unexpected(fetch_error(PreviewFetchErrorKind::TooManyRedirects));
    auto target = hop_target(network, current);
    if (!target) co_return std::unexpected(target.error());
    std::vector<IpAddress> addresses;
    if (target->literal) {
      addresses.push_back(*target->literal);
    } else {
      auto lookup_call = lookup_host_until(pool, lookups, network.resolve, target->host, target->port, deadline);
      auto found = co_await std::move(lookup_call);
      if (!found) co_return std::unexpected(found.error());
      addresses = std::move(*found);
    }
    // One address that is not admitted refuses the host, even if the first, the one to be used, is
    // fine.
    for (const auto& address : addresses) {
      if (!address_admitted(network, address, target->port)) {
        co_return std::unexpected(fetch_error(PreviewFetchErrorKind::AddressNotPublic));
      }
    }
    if (time_left(deadline).count() <= 0) co_return std::unexpected(fetch_error(PreviewFetchErrorKind::TimedOut));

    // Must be worked out before target is moved into the request below. The test site's
    // certificate is trusted for this hop alone.
    const bool to_test_site = network.test_site && addresses.front() == network.test_site->address &&
                              target->port == network.test_site->port;
    std::shared_ptr<const core::net::ServerVerifier> verifier;
    if (to_test_site) {
      verifier = core::net::verifier_trusting_pem(network.test_site->certificate_pem);
    } else {
      if (!system_roots) system_roots = core::net::build_server_verifier(std::nullopt);
      verifier = system_roots;
    }
    HopRequest request{.target = std::move(*target),
                       .pinned = addresses.front(),
                       .kind = kind,
                       .deadline = deadline,
                       .verifier = std::move(verifier)};
    // The lambda owns the request, so the pool thread does not depend on this loop's locals.
    auto hop = [request = std::move(request)] { return perform_hop(request); };
    auto hop_call = core::on_blocking_pool(pool, std::move(hop));
    HopAnswer answer = co_await std::move(hop_call);
    if (answer.error) co_return std::unexpected(*answer.error);
    if (answer.location) {
      // The base is the URL of the hop just made, so a relative Location resolves against the
      // latest address, not the first.
      auto next = resolve_preview_reference(current, *answer.location);
      if (!next) co_return std::unexpected(fetch_error(PreviewFetchErrorKind::InvalidUrl));
      current = std::move(*next);
      continue;
    }
    // Without a redirect, final_url is the caller's own text, not the form the URL reader wrote
    // back.
    co_return FetchedResource{.final_url = std::move(current), .body = std::move(answer.body)};
  }
}

}  // namespace venlox::engine::link_preview
