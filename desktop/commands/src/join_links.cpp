#include "venlox/commands/join_links.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "venlox/api/codec.hpp"
#include "venlox/api/utf8.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::commands {

namespace {

using core::CoreError;
using core::CoreErrorCode;

constexpr std::string_view kAppLinkPrefix = "venlox://join/";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool is_ipv4(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  return is_ipv4(host) && host.starts_with("127.");
}

bool valid_host(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    in6_addr a{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) == 1;
  }
  if (host.size() > 253) return false;
  return std::ranges::all_of(host, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; }) &&
         host.front() != '.' && host.front() != '-';
}

core::CoreResult<ParsedJoinLink> invalid_link() { return std::unexpected(CoreError::user(CoreErrorCode::JoinLinkInvalid)); }

// The payload after "#": version 1, flags, identity digest, then the optional pin and pass.
core::CoreResult<ParsedJoinLink> read_payload(std::string_view encoded) {
  auto bytes = api::base64url_decode_unpadded(api::trim_unicode_white_space(encoded));
  if (!bytes) return invalid_link();
  const auto& b = *bytes;
  if (b.size() < 34 || b[0] != 1 || b[1] >= 4) return invalid_link();
  ParsedJoinLink link;
  std::copy_n(b.begin() + 2, 32, link.identity_digest.begin());
  std::size_t at = 34;
  if (b[1] & 1) {
    if (b.size() < 66) return invalid_link();
    link.certificate_pin.emplace();
    std::copy_n(b.begin() + 34, 32, link.certificate_pin->begin());
    at = 66;
  }
  const std::size_t rest = b.size() - at;
  if (b[1] & 2) {
    if (rest < 16 || rest > 64) return invalid_link();
    link.signup_pass.emplace(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  } else if (rest != 0) {
    return invalid_link();
  }
  return link;
}

// The address part before "#", as the text handed to the normaliser.
std::optional<std::string> address_of(std::string_view head) {
  if (starts_with_ascii_nocase(head, kAppLinkPrefix)) {
    std::string_view host = head.substr(kAppLinkPrefix.size());
    if (host.ends_with('/')) host.remove_suffix(1);
    if (host.empty() || host.find_first_of("/?@\\") != std::string_view::npos) return std::nullopt;
    return "https://" + std::string(host);
  }
  const auto scheme_end = head.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto path_start = head.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return std::nullopt;
  const std::string_view path = head.substr(path_start);
  if (path != "/join" && path != "/join/") return std::nullopt;
  const std::string_view authority = head.substr(scheme_end + 3, path_start - scheme_end - 3);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(head.substr(0, path_start));
}

}  // namespace

core::CoreResult<std::string> normalize_server_address(std::string_view text) {
  const auto refuse = [] { return std::unexpected(CoreError::user(CoreErrorCode::ServerAddressInvalid)); };
  std::string address(api::trim_unicode_white_space(text));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  const auto scheme_end = address.find("://");
  const std::string scheme = ascii_lower(std::string_view(address).substr(0, scheme_end));
  std::string_view rest = std::string_view(address).substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (!tail.empty() && tail != "/") return refuse();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();

  std::string host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    host = ascii_lower(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse();
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = ascii_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!valid_host(host)) return refuse();
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) return refuse();

  std::string origin = scheme + "://" + host;
  if (!port.empty()) {
    if (port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) return refuse();
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return refuse();
    const bool default_port = (scheme == "https" && number == 443) || (scheme == "http" && number == 80);
    if (!default_port) origin += ":" + std::to_string(number);
  }
  return origin;
}

core::CoreResult<ParsedJoinLink> parse_join_link_text(std::string_view text) {
  const std::string_view trimmed = api::trim_unicode_white_space(text);
  const auto hash = trimmed.find('#');
  if (hash == std::string_view::npos) return invalid_link();
  auto link = read_payload(trimmed.substr(hash + 1));
  if (!link) return link;
  const auto address = address_of(trimmed.substr(0, hash));
  if (!address) return invalid_link();
  auto origin = normalize_server_address(*address);
  if (!origin) return invalid_link();
  link->server_address = std::move(*origin);
  return link;
}

JoinLinkInfo join_link_info(const ParsedJoinLink& link) {
  return JoinLinkInfo{link.server_address, link.signup_pass.has_value(), link.certificate_pin.has_value()};
}

std::optional<ReceivedJoinLink> join_link_from_arg(std::string_view arg) {
  const std::string_view trimmed = api::trim_unicode_white_space(arg);
  if (!starts_with_ascii_nocase(trimmed, kAppLinkPrefix)) return std::nullopt;
  auto parsed = parse_join_link_text(trimmed);
  if (!parsed) {
    core::diag_logf("[join-link] ignored an app link that is not a join link: {}", core::core_error_to_string(parsed.error()));
    return std::nullopt;
  }
  return ReceivedJoinLink{std::string(trimmed), join_link_info(*parsed)};
}

std::optional<ReceivedJoinLink> first_join_link(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (auto link = join_link_from_arg(arg)) return link;
  }
  return std::nullopt;
}

}  // namespace venlox::commands
