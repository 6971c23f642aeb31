/*
 * Reads and writes link previews as JSON and accepts a received one only if its https link really
 * occurs in the message text. Decoding checks the section's size, parses it and hands the record
 * to accept_against_text, which tests the link, cleans the texts and checks the image. The link is
 * searched for as written first, then by comparing serialised URLs, so that differences such as
 * letter case in the host or a missing final slash do not matter. A bad link or title rejects the
 * whole preview, while an unusable description or image is merely dropped.
 */
#include "venlox/core/db/link_preview.hpp"

#include <cctype>
#include <vector>

#include <fmt/core.h>

#include <unicode/uidna.h>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/text/form_encoding.hpp"
#include "venlox/text/ascii_case.hpp"
#include "venlox/text/utf8.hpp"

#include "next_code_point.hpp"

namespace venlox::core::db {
namespace {

// Applied to the link as received and to each piece of message text, in both cases before
// serialisation, which can lengthen a URL by percent-encoding.
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::uint64_t kMaxImageBytes = 262144;
constexpr std::uint32_t kMaxImageSide = 600;
constexpr std::size_t kMaxBlurhashBytes = 128;

// Opening characters allowed right before a link, closing ones right after it.
constexpr std::u32string_view kOpening = U"([<\"'";
// A multi-byte character added here would break strip_brackets, which removes a single byte for
// each match.
constexpr std::u32string_view kClosing = U".,;:!?)]>\"'";

bool is_opening(char32_t c) { return kOpening.find(c) != std::u32string_view::npos; }
bool is_closing(char32_t c) { return kClosing.find(c) != std::u32string_view::npos; }

// ---- reading ----

// Both records are read from their object or their array form (values in declared order,
// trailing optional ones left out); their optional values are left out when written.
constexpr api::WireField<PreviewImage> kPreviewImageFields[] = {
    api::field<&PreviewImage::key>("key"),   api::field<&PreviewImage::url>("url"),
    api::field<&PreviewImage::hash>("hash"), api::field<&PreviewImage::kv>("kv"),
    api::field_left_out_when_default<&PreviewImage::v>("v"),
    api::field<&PreviewImage::sha>("sha"),   api::field<&PreviewImage::ct>("ct"),
    api::field<&PreviewImage::size>("size"), api::field<&PreviewImage::w>("w"),
    api::field<&PreviewImage::h>("h"),       api::field_left_out_when_default<&PreviewImage::bh>("bh")};
// The array form carries no names, so the order of the fields above is part of the format: moving
// one changes how arrays are read.
constexpr api::WireRecord<PreviewImage> kPreviewImage{"struct PreviewImage", kPreviewImageFields,
                                                      api::WireForms::object_or_array};

constexpr api::WireField<LinkPreview> kLinkPreviewFields[] = {
    api::field<&LinkPreview::url>("url"), api::field<&LinkPreview::title>("title"),
    api::field_left_out_when_default<&LinkPreview::description>("description"),
    api::field_left_out_when_default<&LinkPreview::image>("image")};
constexpr api::WireRecord<LinkPreview> kLinkPreview{"struct LinkPreview", kLinkPreviewFields,
                                                    api::WireForms::object_or_array};

// ---- text ----

// The code point that ends just before byte `end`.
char32_t code_point_before(std::string_view s, std::size_t end) {
  // Needs `end` to be at least 1. It steps back over UTF-8 continuation bytes, four bytes at most
  // in total: for the ellipsis E2 80 A6 it goes back to E2 and decodes three bytes. If the decoded
  // sequence does not finish exactly at `end`, the text is malformed there and the last byte's
  // value is returned instead.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  std::size_t len = 1;
  const char32_t c = text::decode_utf8_at(s, start, len);
  return start + len == end ? c : static_cast<unsigned char>(s[end - 1]);
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

void trim_trailing_space(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

bool is_hex_digits(std::string_view s, std::size_t n, bool lower_only) {
  if (s.size() != n) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only)) return false;
  }
  return true;
}

// ---- URLs ----
//
// The serialisation of the absolute URLs a preview can name, after the URL Standard's basic
// parser for special schemes: scheme and host lower-cased (international names to their
// ASCII form), the default port dropped, dot segments resolved, an empty path made "/", and
// the characters each component may not hold percent-encoded.

void percent_encode_into(std::string& out, std::string_view in, std::string_view also) {
  // Appends to `out`. The percent sign is in none of the sets passed in, so escapes already
  // present stay as they are and are not encoded twice. Non-ASCII text is encoded byte by byte: C3
  // A9 becomes "%C3%A9". A space is not covered by the range test, so each set lists it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::optional<std::string> domain_to_ascii(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  // Non-transitional processing keeps letters such as the sharp s distinct instead of mapping them
  // to "ss": "faß.de" becomes "xn--fa-hia.de".
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the results are looked at, so the returns below need no cleanup.
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by the URL Standard.
  const std::uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports faults in the name through info.errors while status can still be a success, so
  // both are tested. A result too long for the buffer shows up as a failing status.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // Checked after the conversion because mapping can produce such characters: the full-width
  // solidus U+FF0F turns into "/". The length is passed explicitly since the literal begins with a
  // NUL, which would otherwise end it at once.
  if (out.find_first_of(std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19)) != std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::string> serialize_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // A bracketed address is only checked for its characters and lower-cased, not parsed, so two
  // spellings of one IPv6 address remain different.
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return std::nullopt;
    std::string out(host);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '[' && c != ']')
        return std::nullopt;
    }
    return out;
  }
  // Escapes are decoded before the name is converted, so "ex%61mple.com" and "example.com" give
  // the same host.
  const std::string decoded = text::percent_decode(host);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  return domain_to_ascii(decoded);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be written as "%2e" in either case, hence the three lengths: ".." has 2 characters,
// ".%2e" and "%2e." have 4, "%2e%2e" has 6.
bool is_double_dot(std::string_view s) {
  const auto dot = [](std::string_view t) { return t == "." || t == "%2e" || t == "%2E"; };
  if (s == "..") return true;
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

std::optional<std::string> serialize_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  const std::size_t colon = in.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(in[0]))) return std::nullopt;
  std::string scheme;
  for (char c : std::string_view(in).substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view default_port;
  if (scheme == "https") default_port = "443";
  else if (scheme == "http") default_port = "80";
  else return std::nullopt;  // only web links are ever previewed

  std::string_view rest = std::string_view(in).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::string userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
    const std::string_view info = authority.substr(0, at);
    const auto sep = info.find(':');
    std::string user, pass;
    percent_encode_into(user, info.substr(0, sep), kUserinfoSet);
    if (sep != std::string_view::npos) percent_encode_into(pass, info.substr(sep + 1), kUserinfoSet);
    if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority, port_text;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address. "[::1]:8443" splits into "[::1]" and
  // "8443", while "[::1]" alone has no port.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = serialize_host(host_text);
  if (!host || host->empty()) return std::nullopt;
  std::string port;
  if (!port_text.empty()) {
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Leading zeros go first, so "00443" is seen as the https default and dropped, and "000"
    // becomes "0". The length test below must come before std::stoul, which throws on a number too
    // large for it.
    const auto digits = port_text.find_first_not_of('0');
    port = digits == std::string_view::npos ? "0" : std::string(port_text.substr(digits));
    if (port.size() > 5 || std::stoul(port) > 65535) return std::nullopt;
    if (port == default_port) port.clear();
  }

  std::string_view path_text = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path_text.size());
  std::vector<std::string> segments;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the separator that ended the authority
    while (true) {
      const auto sep = path_text.find_first_of("/\\");
      const std::string_view seg = path_text.substr(0, sep);
      const bool last = sep == std::string_view::npos;
      // A dot segment at the very end leaves an empty segment, which keeps the closing slash:
      // "/a/b/." gives "/a/b/" and "/a/.." gives "/". A double dot with nothing left to pop has no
      // effect, so a path cannot climb above its root.
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string enc;
        percent_encode_into(enc, seg, " \"#<>?`{}");
        segments.push_back(std::move(enc));
      }
      if (last) break;
      path_text.remove_prefix(sep + 1);
    }
  }
  std::string out = scheme + "://" + userinfo + *host + (port.empty() ? "" : ":" + port);
  if (segments.empty()) out += '/';
  for (const auto& s : segments) out += '/' + s;
  if (!rest.empty() && rest.front() == '?') {
    const auto hash = rest.find('#');
    out += '?';
    percent_encode_into(out, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                        " \"#<>'");
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    out += '#';
    percent_encode_into(out, rest.substr(1), " \"<>`");
  }
  return out;
}

// ---- matching ----

bool matches_verbatim(std::string_view text, std::string_view url) {
  for (std::size_t at = text.find(url); at != std::string_view::npos; at = text.find(url, at + 1)) {
    bool before_ok = at == 0;
    if (!before_ok) {
      const char32_t c = code_point_before(text, at);
      before_ok = text::is_unicode_white_space(c) || is_opening(c);
    }
    const std::size_t end = at + url.size();
    bool after_ok = end == text.size();
    if (!after_ok) {
      std::size_t i = end;
      const char32_t c = next_code_point(text, i);
      after_ok = text::is_unicode_white_space(c) || is_closing(c);
    }
    if (before_ok && after_ok) return true;
  }
  return false;
}

// Strips opening characters in front and closing ones behind a piece of text.
std::string_view strip_brackets(std::string_view piece) {
  while (!piece.empty()) {
    std::size_t i = 0;
    const char32_t c = next_code_point(piece, i);
    if (!is_opening(c)) break;
    piece.remove_prefix(i);
  }
  while (!piece.empty()) {
    const char32_t c = code_point_before(piece, piece.size());
    if (!is_closing(c)) break;
    piece.remove_suffix(1);  // every closing character is one byte
  }
  return piece;
}

bool matches_normalised(std::string_view text, std::string_view url) {
  const auto wanted = serialize_url(url);
  if (!wanted) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (start < text.size()) {
      std::size_t j = start;
      if (!text::is_unicode_white_space(next_code_point(text, j))) break;
      start = j;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t j = end;
      if (text::is_unicode_white_space(next_code_point(text, j))) break;
      end = j;
    }
    // Moving on to the end of the piece keeps the loop advancing; an empty piece arises only from
    // white space at the end of the text.
    i = end;
    if (end == start) continue;
    const std::string_view piece = strip_brackets(text.substr(start, end - start));
    if (piece.empty() || piece.size() > kMaxUrlBytes) continue;
    std::string candidate;
    if (venlox::text::ascii_starts_with_ignoring_case(piece, "https://")) candidate = piece;
    else if (venlox::text::ascii_starts_with_ignoring_case(piece, "www.")) candidate = "https://" + std::string(piece);
    else continue;
    if (auto got = serialize_url(candidate); got && *got == *wanted) return true;
  }
  return false;
}

// Two forms are accepted: without `v`, the hash is 64 hex digits of either case and `kv` is not
// negative; with `v` equal to 2, it is "v2-" and 64 lower-case digits, and `kv` must be 0. Any
// other `v` is refused. In both forms the key has to be the one built from the hash, so the two
// cannot name different objects.
bool image_acceptable(const PreviewImage& img) {
  if (!img.v) {
    if (!is_hex_digits(img.hash, 64, false) || img.kv < 0) return false;
  } else if (*img.v == 2) {
    if (!img.hash.starts_with("v2-") || !is_hex_digits(std::string_view(img.hash).substr(3), 64, true) || img.kv != 0)
      return false;
  } else {
    return false;
  }
  return img.key == "media/" + img.hash + ".enc" && is_hex_digits(img.sha, 64, false) && img.ct == "image/jpeg" &&
         img.size >= 1 && img.size <= kMaxImageBytes && img.w >= 1 && img.w <= kMaxImageSide && img.h >= 1 &&
         img.h <= kMaxImageSide && (!img.bh || img.bh->size() <= kMaxBlurhashBytes);
}

}  // namespace

const api::WireRecord<PreviewImage>& wire_record(std::type_identity<PreviewImage>) { return kPreviewImage; }
const api::WireRecord<LinkPreview>& wire_record(std::type_identity<LinkPreview>) { return kLinkPreview; }

CoreResult<std::string> link_preview_to_json(const LinkPreview& p) {
  auto text = api::to_wire_text(p);
  if (!text) return std::unexpected(CoreError::message(fmt::format("link preview: {}", text.error().text())));
  return std::move(*text);
}

std::optional<LinkPreview> parse_link_preview(std::string_view json) {
  auto read = api::read_wire_text<LinkPreview>(json);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<LinkPreview> decode_link_preview(std::string_view section, std::string_view message_text) {
  // The size is tested before any parsing. link_preview_from_stored applies no such limit, so
  // received sections have to enter through this method.
  if (section.size() > kMaxPreviewSectionBytes) return std::nullopt;
  return link_preview_from_stored(section, message_text);
}

std::optional<LinkPreview> link_preview_from_stored(std::string_view json, std::string_view message_text) {
  auto p = parse_link_preview(json);
  if (!p) return std::nullopt;
  return accept_against_text(std::move(*p), message_text);
}

bool is_previewable_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return false;
  auto serial = serialize_url(url);
  return serial && serial->starts_with("https://");
}

std::optional<LinkPreview> accept_against_text(LinkPreview p, std::string_view message_text) {
  if (p.url.empty() || !is_previewable_url(p.url)) return std::nullopt;
  // The plain search comes first and usually spares serialising every piece of the text. The link
  // itself is kept as received, not replaced by its serialised form.
  if (!matches_verbatim(message_text, p.url) && !matches_normalised(message_text, p.url)) return std::nullopt;
  p.title = clean_preview_text(p.title, kPreviewTitleChars);
  // Tested after cleaning, since a title made up of white space or control characters only becomes
  // empty there.
  if (p.title.empty()) return std::nullopt;
  if (p.description) {
    p.description = clean_preview_text(*p.description, kPreviewDescriptionChars);
    if (p.description->empty()) p.description.reset();
  }
  if (p.image && !image_acceptable(*p.image)) p.image.reset();
  return p;
}

std::string clean_preview_text(std::string_view text, std::size_t limit) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (text::is_unicode_white_space(c)) {
      // The space is remembered rather than written, and comes out only before the next kept
      // character. Runs therefore shrink to one space, and none is left at the start or the end.
      pending_space = !out.empty();
      continue;
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // These code points are invisible but can reorder the text displayed around them. Like control
    // characters they vanish without leaving a space, whereas a line break was already treated as
    // white space above: "a\nb" gives "a b".
    const bool direction =
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
    if (control || direction) continue;
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  if (count_chars(out) <= limit) return out;
  std::string cut;
  std::size_t chars = 0;
  // Leaves room for the ellipsis: with a limit of 5, "abcdefg" keeps 4 code points and becomes
  // "abcd…". The test adds to `chars` instead of subtracting from `limit`, which is unsigned and
  // would wrap at 0.
  for (std::size_t i = 0; i < out.size() && chars + 1 < limit; ++chars) {
    const std::size_t start = i;
    next_code_point(out, i);
    cut.append(out, start, i - start);
  }
  // The cut can fall just after a space: "abc defg" with a limit of 5 is cut to "abc " and ends as
  // "abc…".
  trim_trailing_space(cut);
  cut += "\u2026";
  return cut;
}

}  // namespace venlox::core::db
