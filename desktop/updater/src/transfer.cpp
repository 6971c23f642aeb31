/*
 * Fetches release documents and packages over HTTPS, optionally through a SOCKS proxy. A document
 * is read whole within a size and time limit, while a package is streamed so that its size can be
 * checked and its progress reported as it arrives. Both functions test the address before creating
 * a client and accept only 2xx answers. What arrives is not authenticated here beyond the
 * connection; the caller verifies the package's signature.
 */
#include "venlox/updater/transfer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "venlox/core/error.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/streamed_exchange.hpp"

namespace venlox::updater {

namespace {

namespace net = core::net;

// A document is small: it is bounded as a whole (the setting's bound, else 30 s), so a server
// that trickles it cannot hold the start-up's check. A package may take long; it is bounded only
// by the setting, and otherwise fails when nothing arrives for the client's read time-out.
constexpr std::chrono::milliseconds kDocumentTimeout{30'000};

net::HttpClientOptions client_options(const RequestSettings& settings,
                                      std::shared_ptr<const net::ServerVerifier> verifier,
                                      std::optional<std::chrono::milliseconds> overall) {
  net::HttpClientOptions options;
  options.verifier = std::move(verifier);
  // An overall limit also caps the connect phase, which could otherwise be allowed longer than the
  // whole request. Without one, the client's defaults stand.
  if (overall) {
    options.connect_timeout = std::min(options.connect_timeout, *overall);
    options.request_timeout = *overall;
  }
  if (settings.proxy) {
    constexpr std::string_view kScheme = "socks5h://";
    options.socks_proxy = settings.proxy->starts_with(kScheme) ? settings.proxy->substr(kScheme.size()) : *settings.proxy;
  }
  return options;
}

std::string status_text(std::uint16_t status) { return fmt::format("the server answered HTTP {}", status); }

}  // namespace

// An address that can't be parsed is refused with the same message as one with another scheme.
std::expected<void, std::string> require_https(const std::string& url) {
  auto parts = net::parse_url(url);
  if (!parts || parts->scheme != "https") return std::unexpected(fmt::format("{} is not an HTTPS address", url));
  return {};
}

std::expected<std::string, std::string> fetch_document(const std::string& url, const RequestSettings& settings,
                                                       std::shared_ptr<const net::ServerVerifier> verifier) {
  if (auto https = require_https(url); !https) return std::unexpected(https.error());
  const net::HttpClient client(client_options(settings, std::move(verifier), settings.timeout.value_or(kDocumentTimeout)));
  net::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("accept", "application/json");
  request.response_limit = kDocumentLimit;
  auto response = client.perform(request);
  if (!response) return std::unexpected(core::error_chain_text(response.error()));
  // The status is looked at before the body error, so a refused request is reported by its status
  // even if its body also failed.
  if (response->status < 200 || response->status > 299) return std::unexpected(status_text(response->status));
  if (response->body_error) return std::unexpected(response->body_error->text);
  return std::string(response->body.begin(), response->body.end());
}

// Names are compared exactly, so they must already be in lower case. The first matching header
// decides: "120" gives 120, while an empty value, "12x" or a number beyond 64 bits gives no
// length.
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> download_package(
    const std::string& url, const RequestSettings& settings, std::shared_ptr<const net::ServerVerifier> verifier,
    const DownloadListener& listener) {
  if (auto https = require_https(url); !https) return std::unexpected(https.error());
  const net::HttpClient client(client_options(settings, std::move(verifier), settings.timeout));
  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> length;
  // A callback can only stop the transfer by returning false, so the reason is kept here for after
  // the exchange. The callbacks hold references to these locals, which outlive the exchange.
  std::optional<std::string> refused;
  bool first = true;
  net::StreamedRequest request;
  request.url = url;
  request.on_head = [&](std::uint16_t status, const net::HeaderList& headers) {
    if (status < 200 || status > 299) {
      refused = status_text(status);
      return false;
    }
    length = declared_length(headers);
    // Refuses by the declared length before body bytes are collected.
    if (length && *length > kPackageLimit) {
      refused = fmt::format("the package is larger than {} bytes", kPackageLimit);
      return false;
    }
    return true;
  };
  request.on_body = [&](crypto::ByteView piece) {
    // Checked before the piece is appended, because the length may be undeclared or wrong; the
    // buffer therefore never exceeds the limit.
    if (package.size() + piece.size() > kPackageLimit) {
      refused = fmt::format("the package is larger than {} bytes", kPackageLimit);
      return false;
    }
    // Started is reported with the first piece of the body, not with the headers, so a download
    // that is refused or empty reports no start.
    if (first) {
      first = false;
      if (listener.started) listener.started(length);
    }
    // Listeners get the size of this piece and add up the total themselves.
    if (listener.progress) listener.progress(piece.size());
    package.insert(package.end(), piece.begin(), piece.end());
    return true;
  };
  auto response = net::exchange_streamed(client, request);
  // Comes before the exchange's own error, since stopping from a callback may surface as a generic
  // failure that hides the reason.
  if (refused) return std::unexpected(*refused);
  if (!response) return std::unexpected(core::error_chain_text(response.error()));
  if (response->status < 200 || response->status > 299) return std::unexpected(status_text(response->status));
  // A connection that closes early can look like a normal end, so a declared length must match
  // exactly. Without one, a cut-off package is left for the signature check to catch.
  if (length && package.size() != *length)
    return std::unexpected(fmt::format("the download ended after {} of {} bytes", package.size(), *length));
  return package;
}

}  // namespace venlox::updater
