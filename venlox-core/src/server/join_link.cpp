/*
 * Turns the text of a join link into an origin, an identity digest, an optional certificate pin
 * and an optional invite pass. The part after "#" is a binary payload in base64url, and the part
 * before it names the server in an app form or a web form. Each refusal gives the same
 * JoinLinkInvalid error, and no half-filled link is returned.
 */
#include "venlox/core/server/join_link.hpp"

#include <algorithm>
#include <cctype>

#include "venlox/api/codec.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

constexpr std::string_view kAppLinkPrefix = "venlox://join/";

std::unexpected<CoreError> invalid() { return std::unexpected(CoreError::user(CoreErrorCode::JoinLinkInvalid)); }

bool has_prefix_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// The text handed to the address normaliser, from the part of the link before "#".
std::optional<std::string> address_of(std::string_view head) {
  if (has_prefix_nocase(head, kAppLinkPrefix)) {
    std::string_view host = head.substr(kAppLinkPrefix.size());
    // One closing slash is allowed: "host:8443/" becomes "host:8443", while "host//" still holds a
    // slash and is refused below.
    if (host.ends_with('/')) host.remove_suffix(1);
    if (host.empty() || host.find_first_of("/?@\\") != std::string_view::npos) return std::nullopt;
    return "https://" + std::string(host);
  }
  const auto scheme_end = head.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  if (head.find('?') != std::string_view::npos) return std::nullopt;
  // A backslash ends the authority too, so a path written with one fails the comparison with
  // "/join" instead of passing as part of the host.
  const auto path_start = head.find_first_of("/\\", scheme_end + 3);
  if (path_start == std::string_view::npos) return std::nullopt;
  const std::string_view path = head.substr(path_start);
  if (path != "/join" && path != "/join/") return std::nullopt;
  // For a scheme of five letters and the host "h", scheme_end is 5 and path_start is 9, so the
  // authority is the 1 character at index 8.
  const std::string_view authority = head.substr(scheme_end + 3, path_start - scheme_end - 3);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(head.substr(0, path_start));
}

}  // namespace

CoreResult<JoinLink> parse_join_link_text(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_white_space(text);
  const auto hash = trimmed.find('#');
  if (hash == std::string_view::npos) return invalid();
  auto bytes = api::base64url_decode_unpadded(text::trim_unicode_white_space(trimmed.substr(hash + 1)));
  if (!bytes) return invalid();
  // Byte 0 must be 1, byte 1 holds flags of which only bits 0 and 1 may be set, and bytes 2 to 33
  // are the identity digest, hence the minimum of 34.
  const auto& b = *bytes;
  // The payload is checked before the head.
  if (b.size() < 34 || b[0] != 1 || b[1] >= 4) return invalid();
  JoinLink link;
  std::copy_n(b.begin() + 2, 32, link.identity_digest.begin());
  std::size_t at = 34;
  // Bit 0 announces a certificate pin in bytes 34 to 65.
  if (b[1] & 1) {
    if (b.size() < 66) return invalid();
    link.cert_pin.emplace();
    std::copy_n(b.begin() + 34, 32, link.cert_pin->begin());
    at = 66;
  }
  const std::span<const std::uint8_t> rest(b.data() + at, b.size() - at);
  // Bit 1 gives all remaining bytes to the invite pass. Without it nothing may remain, so flags 0
  // need exactly 34 bytes and flags 1 exactly 66.
  if (b[1] & 2) {
    auto pass = api::signup_pass_from_bytes(rest);
    if (!pass) return invalid();
    link.invite_pass = std::move(*pass);
  } else if (!rest.empty()) {
    return invalid();
  }
  const auto address = address_of(trimmed.substr(0, hash));
  if (!address) return invalid();
  auto origin = normalize_server_url(*address);
  if (!origin) return invalid();
  link.origin = std::move(*origin);
  return link;
}

}  // namespace venlox::core
