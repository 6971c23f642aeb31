#pragma once
// The fenced fetch behind a link preview. It reaches arbitrary sites on the user's behalf,
// so every hop is checked: https on port 443 only, every address a name resolves to must be
// public, the connection goes to the checked address and nowhere else, redirects are
// followed by hand (at most five) and checked again, one deadline bounds everything, and
// bodies are capped. Nothing is cached, logged or retried.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

namespace venlox::engine::link_preview {

using IpAddress = boost::asio::ip::address;
using PreviewClock = std::chrono::steady_clock;

enum class PreviewFetchKind { Page, Image };

inline constexpr std::size_t kPreviewPageCap = 524'288;
inline constexpr std::size_t kPreviewImageCap = 5'242'880;
inline constexpr int kPreviewMaxRequests = 6;  // the link and up to five redirects
inline constexpr std::chrono::seconds kPreviewDeadline{5};
inline constexpr std::string_view kPreviewUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kPreviewPageAccept = "text/html,application/xhtml+xml;q=0.9";
inline constexpr std::string_view kPreviewImageAccept = "image/jpeg,image/png,image/webp,image/gif;q=0.9";

enum class PreviewFetchErrorKind {
  InvalidUrl,
  SchemeNotAllowed,
  PortNotAllowed,
  AddressNotPublic,
  LookupFailed,
  TooManyRedirects,
  TimedOut,
  UnexpectedStatus,
  ContentTypeRefused,
  TooLarge,
  RequestFailed,
};

struct PreviewFetchError {
  PreviewFetchErrorKind kind;
  long status = 0;  // UnexpectedStatus only
  friend bool operator==(const PreviewFetchError&, const PreviewFetchError&) = default;
};
std::string_view preview_fetch_error_name(PreviewFetchErrorKind kind);

struct FetchedResource {
  std::string final_url;  // the address that answered with the body
  std::vector<std::uint8_t> body;
};

// A host name lookup (blocking): the addresses in the resolver's order, or why none.
using PreviewResolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, std::uint16_t port)>;
// The system resolver (getaddrinfo).
std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// A site on this machine that test builds admit in place of a public one: exactly this
// address and port, its certificate trusted for it alone.
struct TestPreviewSite {
  IpAddress address;
  std::uint16_t port = 0;
  std::string certificate_pem;
};

struct PreviewNetwork {
  PreviewResolver resolve = system_resolve;
  std::optional<TestPreviewSite> test_site;
};

// Lookups of preview hosts waiting on the blocking pool, for the whole run. A system lookup
// keeps its thread for the resolver's own time-outs, well past a preview's deadline, so a
// broken network would otherwise fill the pool with lookups of half-typed addresses; past
// the cap a lookup is not started.
inline constexpr int kPreviewLookupsInFlight = 2;
struct PreviewLookupSlots {
  std::atomic<int> in_flight{0};
};

// The network of this process: the system resolver, and in a build with the test switches
// (VENLOX_TEST_HOOKS) the site named by VENLOX_TEST_PREVIEW_SITE ("127.0.0.1:<port>") with the
// certificate in the PEM file VENLOX_TEST_PREVIEW_CERT. Other builds ignore both.
PreviewNetwork preview_network_from_environment();

bool is_public_ipv4(const boost::asio::ip::address_v4& address);
bool is_public_address(const IpAddress& address);

// The media type before the first ";", trimmed and lower-cased, is one of the kind's.
bool preview_content_type_allowed(PreviewFetchKind kind, std::optional<std::string_view> content_type);

// GETs the address and follows redirects by hand, every hop checked, until a body comes
// back or the deadline passes. Lookups and requests run on `pool`; lookups take a place
// among `lookups` while they wait there or run.
boost::asio::awaitable<std::expected<FetchedResource, PreviewFetchError>> fetch_preview_bytes(
    boost::asio::thread_pool& pool, std::shared_ptr<PreviewLookupSlots> lookups, const PreviewNetwork& network,
    std::string url, PreviewFetchKind kind, PreviewClock::time_point deadline);

// The reference resolved against a base address (a relative Location or og:image), or none.
std::optional<std::string> resolve_preview_reference(std::string_view base, std::string_view reference);

}  // namespace venlox::engine::link_preview
