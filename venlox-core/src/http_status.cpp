/*
 * Formats HTTP statuses and send errors as text, and decides whether a configured API address
 * means the default host. For that decision is_default_api_host trims the address, url_host cuts
 * the host out of it, and the result is compared with default_api_host() without regard to case.
 * url_host takes apart only what it needs to find the host: the path and query are cut off unread.
 * No state is kept between calls.
 */
#include "venlox/core/http_status.hpp"

#include "venlox/core/config.hpp"

#include <fmt/core.h>

#include <cctype>

#ifndef VENLOX_DEFAULT_API_HOST
// Applies only when the build does not define a default host of its own.
#define VENLOX_DEFAULT_API_HOST "api.venlox.app"
#endif

namespace venlox::core {

std::string http_status_text(std::uint16_t status) {
  // Stays in place for a code without a case below: 404 gives "404 Not Found", while 599 gives the
  // number followed by this placeholder.
  std::string_view reason = "<unknown status code>";
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason);
}

// Only the HTTP/3 path is named in the text; a Tcp error shows text_ unchanged.
std::string SendError::display() const {
  return path_ == Path::Tcp ? text_ : "error sending request (HTTP/3): " + text_;
}

std::string SendError::debug() const {
  return fmt::format("{}({:?})", path_ == Path::Tcp ? "Tcp" : "Http3", text_);
}

std::string_view default_api_host() { return VENLOX_DEFAULT_API_HOST; }

namespace {
// The first character must be a letter: "h2" passes, while "2h" and an empty string do not. The
// casts to unsigned char matter here and below, because the ctype functions are undefined for
// negative char values, which UTF-8 bytes can be.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  // Cutting here before the search for '@' keeps an '@' in the path or query from being taken as
  // the end of the user info.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it is handled before the port split:
  // "[::1]:80" gives "[::1]", brackets included.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // An empty port passes, so "host:" gives "host", while "host:8x" gives no result at all.
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(host);
}

bool is_default_api_host(const std::optional<std::string>& api_address) {
  if (!api_address) return true;
  auto host = url_host(trim_ws(*api_address));
  // An address with no readable host counts as the default, just as a missing one does.
  if (!host) return true;
  // h is a view into the string held by host, so host must outlive it. Trailing dots are dropped
  // because in DNS a final dot only marks a name as complete.
  std::string_view h = *host;
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return ascii_iequal(h, default_api_host());
}

bool is_default_api_host(const AppConfig& config) {
  // An empty api_url stands for no address set, which the other overload answers with true.
  return is_default_api_host(config.api_url.empty() ? std::nullopt : std::optional<std::string>(config.api_url));
}

}  // namespace venlox::core
