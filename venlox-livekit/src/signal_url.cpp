#include "venlox/livekit/signal_url.hpp"

#include <charconv>

#include "venlox/text/form_encoding.hpp"

namespace venlox::livekit {

namespace {

// Unlike std::isspace, this ignores the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only the first argument is lowered, so the second must already be lower case: ("WSS", "wss")
// matches, ("wss", "WSS") does not.
bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<SignalTarget, std::string> parse_signal_address(std::string_view address) {
  address = trim(address);
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("room server address has no scheme: " + std::string(address));
  const std::string_view scheme = address.substr(0, scheme_end);
  SignalTarget out;
  if (lower_equal(scheme, "wss")) {
    out.tls = true;
    out.port = 443;
  } else if (lower_equal(scheme, "ws")) {
    out.tls = false;
    out.port = 80;
  } else {
    return std::unexpected("room server address must start with ws:// or wss://: " + std::string(address));
  }
  std::string_view rest = address.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  // A fragment has no place in an HTTP request target.
  if (const auto fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("room server address must not carry credentials");
  std::string_view port_text;
  if (authority.starts_with('[')) {
    // For "[::1]:7880" the bracket is at 4, the host becomes "::1" and the port text "7880". The
    // brackets are dropped here and added again for the Host header.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("room server address has an unclosed IPv6 literal");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("room server address has junk after its IPv6 literal");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected("room server address has no host");
  for (char c : out.host) {
    if (is_space(c) || c == '/' || c == '\\') return std::unexpected("room server address has an invalid host");
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing text such as "80x"; the range check refuses 0 and 70000.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::unexpected("room server address has an invalid port: " + std::string(port_text));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.target = path.empty() ? "/" : std::string(path);
  // A request target must start with a slash: "?a=1" becomes "/?a=1".
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

bool loopback_address(std::string_view address) {
  auto parsed = parse_signal_address(address);
  if (!parsed) return false;
  const std::string& host = parsed->host;
  if (lower_equal(host, "localhost") || host == "::1") return true;
  // Dotted IPv4 starting with 127: four numbers only, so "127.evil.example" is not one.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::expected<SignalTarget, std::string> signal_join_target(std::string_view server_url, std::string_view token) {
  auto parsed = parse_signal_address(server_url);
  if (!parsed) return parsed;
  std::string path = parsed->target;
  std::string query;
  if (const auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/rtc?access_token=" + text::percent_encode(token);
  if (!query.empty()) path += "&" + query;
  parsed->target = std::move(path);
  return parsed;
}

}  // namespace venlox::livekit
