/*
 * Turns response bodies into awaited chunks, joins them again, tests declared sizes against a
 * limit and splits URLs into their parts. A body reports its end with an empty optional and a
 * failure with a BodyError, and read_body keeps awaiting next() until it meets one of the two.
 */
#include "venlox/core/net/http_types.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

namespace venlox::core::net {

// std::exchange leaves nullopt behind, so the first call hands out the whole buffer and later
// calls report the end. An empty buffer becomes the end at once, so a reader gets no zero-length
// chunk.
boost::asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> BufferedBody::next() {
  std::optional<crypto::Bytes> out = std::exchange(bytes_, std::nullopt);
  if (out && out->empty()) out.reset();
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> RefusedBody::next() {
  co_return std::unexpected(error_);
}

BodyError body_too_large(std::size_t limit) {
  return BodyError{.kind = BodyError::Kind::TooLarge,
                   .text = fmt::format("answer refused: larger than the {} bytes this request accepts", limit)};
}

// Names are compared exactly, so the list must already hold them in lower case. A length equal to
// the limit passes. False does not prove the body is small: the header may be absent or
// unparsable, so received bytes still need counting.
bool declares_more_than(const HeaderList& headers, std::size_t limit) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A number too big for 64 bits is beyond the limit whatever the limit is.
    if (error == std::errc::result_out_of_range) return true;
    if (error == std::errc() && end == value.data() + value.size() && length > limit) return true;
  }
  return false;
}

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// On an error the bytes gathered so far are dropped. No size limit applies here.
boost::asio::awaitable<std::expected<crypto::Bytes, BodyError>> read_body(ResponseBody& body) {
  crypto::Bytes all;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

std::string UrlParts::origin() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string out = scheme + "://" + (ipv6 ? "[" + host + "]" : host);
  if (!default_port && port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme.assign(url.substr(0, scheme_end));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  parts.path_and_query = authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  if (parts.path_and_query.front() != '/') parts.path_and_query.insert(0, "/");
  if (const auto hash = parts.path_and_query.find('#'); hash != std::string::npos) parts.path_and_query.resize(hash);
  // Cutting at the last '@' removes the whole user part even when it contains an '@' itself.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host.assign(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    parts.host.assign(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::optional<std::uint16_t> default_port = parts.scheme == "https" ? std::optional<std::uint16_t>(443)
                                                    : parts.scheme == "http" ? std::optional<std::uint16_t>(80)
                                                                             : std::nullopt;
  // "host:" with nothing after the colon counts as having no port. Otherwise the entire text must
  // be a number that fits 16 bits, so "65536" and "80x" reject the URL.
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    parts.port = port;
    parts.default_port = default_port && *default_port == port;
  } else {
    parts.port = default_port;
  }
  return parts;
}

}  // namespace venlox::core::net
