/*
 * Holds checks and rewrites for handles, display characters, URLs, addresses and long tokens, with
 * no state between calls. The address tests build on each other: looks_like_ip tries the exact
 * IPv4, IPv6 and socket address forms first, then the host of a URL, an IPv6 address with a zone,
 * and last a loose search for four octets in a row. The exact address forms rely on inet_pton.
 */
#include "venlox/api/text_rules.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <vector>

namespace venlox::api {

namespace {

bool handle_chars(std::string_view handle, bool upper_case) {
  for (char c : handle) {
    const bool ok = (c >= 'a' && c <= 'z') || (upper_case && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool valid_handle(std::string_view handle) {
  return handle.size() >= 3 && handle.size() <= 32 && handle_chars(handle, false);
}

// Looser than valid_handle: Bob and ab both pass here, while there the capital letter and the
// length of two are refused.
bool accepted_handle(std::string_view handle) {
  return !handle.empty() && handle.size() <= 32 && handle_chars(handle, true);
}

// Covers control characters, tab and line breaks included, angle brackets, and the marks that
// steer text direction.
bool is_forbidden_display_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>' || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

static std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The authority of "scheme://authority/...": up to the first '/', '?' or '#'.
static std::string_view authority_after_scheme(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Keeps the port as written, so a default port spelled out gives a different origin from none.
// Only ASCII letters are lowered.
std::optional<std::string> origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string_view authority = authority_after_scheme(url.substr(sep + 3));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  return ascii_lower(scheme) + "://" + ascii_lower(authority);
}

bool is_ipv4_text(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  // One byte more than the 15 of the longest dotted address, so the zeroed buffer ends in the zero
  // inet_pton needs.
  std::array<char, 16> buf{};
  s.copy(buf.data(), s.size());
  in_addr addr{};
  return inet_pton(AF_INET, buf.data(), &addr) == 1;
}

bool is_ipv6_text(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  std::array<char, 46> buf{};
  s.copy(buf.data(), s.size());
  in6_addr addr{};
  return inet_pton(AF_INET6, buf.data(), &addr) == 1;
}

static bool is_port_text(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  // Five digits reach 99999 at most, so value cannot overflow before this test.
  return value <= 65535;
}

bool is_socket_address_text(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find("]:");
    return close != std::string_view::npos && is_ipv6_text(s.substr(1, close - 1)) &&
           is_port_text(s.substr(close + 2));
  }
  // IPv6 needs brackets: ::1:80 splits at the last colon into ::1, which is not IPv4, and is
  // refused.
  const auto colon = s.rfind(':');
  return colon != std::string_view::npos && is_ipv4_text(s.substr(0, colon)) && is_port_text(s.substr(colon + 1));
}

static std::string_view trim_brackets(std::string_view t) {
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  return t;
}

static bool is_octet_piece(std::string_view p) {
  if (p.empty() || p.size() > 3) return false;
  unsigned value = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value <= 255;
}

static bool has_four_octet_run(std::string_view u) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is stored too.
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i == u.size() || std::string_view(".-_:[]").find(u[i]) != std::string_view::npos) {
      pieces.push_back(u.substr(start, i - start));
      start = i + 1;
    }
  }
  int run = 0;
  for (auto p : pieces) {
    // x-1-2-3-4 splits into x, 1, 2, 3, 4 and reaches a run of 4; an empty piece, as between two
    // dots, resets the run.
    run = is_octet_piece(p) ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

bool looks_like_ip(std::string_view t) {
  const std::string_view u = trim_brackets(t);
  if (is_ipv4_text(u) || is_ipv6_text(u)) return true;
  // Tests t and not u, since trimming would take the opening bracket that [::1]:80 needs.
  if (is_socket_address_text(t)) return true;
  if (const auto sep = u.find("://"); sep != std::string_view::npos) {
    std::string_view host = authority_after_scheme(u.substr(sep + 3));
    // User info may itself hold "@"; the host is what follows the last one.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // The host holds no slash, so it cannot contain :// again and the call goes one level deep.
    if (!host.empty() && looks_like_ip(host)) return true;
  }
  if (const auto pct = u.find('%'); pct != std::string_view::npos && is_ipv6_text(u.substr(0, pct))) return true;
  return has_four_octet_run(u);
}

// Appends token to out, or just its length in the form [redacted:64], and empties token in both
// cases so the caller can collect the next one.
void redact_long_token(std::string& token, std::string& out) {
  bool has_digit = false, has_letter = false;
  for (unsigned char ch : token) {
    has_digit |= ch >= '0' && ch <= '9';
    has_letter |= (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  }
  // Tokens are runs of ASCII word characters, so bytes count characters.
  if (token.size() >= 40 && has_digit && has_letter) {
    out += "[redacted:";
    out += std::to_string(token.size());
    out += "]";
  } else {
    out += token;
  }
  token.clear();
}

}  // namespace venlox::api
