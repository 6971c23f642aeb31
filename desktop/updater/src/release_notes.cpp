/*
 * Extracts the version and notes from a release document and cleans them for display. Text is
 * decoded to code points, so that trimming and the length limit work on characters and never split
 * a UTF-8 sequence, and is encoded again at the end. release_notes_of gives a result only when
 * both parts survive cleaning.
 */
#include "venlox/updater/release_notes.hpp"

#include <cstdint>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::updater {

namespace {

constexpr api::WireField<ReleaseNotes> kReleaseNotesFields[] = {api::field<&ReleaseNotes::version>("version"),
                                                                api::field<&ReleaseNotes::notes>("notes")};
constexpr api::WireRecord<ReleaseNotes> kReleaseNotes{"struct ReleaseNotes", kReleaseNotesFields};

// The Unicode White_Space property.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// JSON strings arrive as valid UTF-8; a malformed byte is kept as one character of its own.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence that would run past the end, becomes U+FFFD. Just one byte is
    // consumed, so decoding resumes at the next.
    if (n == 0 || i + n > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For C3 A9, C3 leaves 3, and shifting by six and adding 0x29 gives U+00E9.
    char32_t c = n == 1 ? b : (b & (0x7F >> n));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Encodes the half-open range [from, to); from must not exceed to, as the difference sizes the
// buffer. U+20AC takes the three-byte branch and becomes E2 82 AC.
std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const char32_t c = chars[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// [from, to) without the white space at both ends.
std::pair<std::size_t, std::size_t> trimmed(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  while (from < to && unicode_space(chars[from])) ++from;
  while (to > from && unicode_space(chars[to - 1])) --to;
  return {from, to};
}

// Tab and line feed are the two control characters that notes may keep. A lone carriage return
// counts as control and is dropped.
bool control(char32_t c) { return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Beside the record's own namespace, where argument-dependent lookup finds it.
static const api::WireRecord<ReleaseNotes>& wire_record(std::type_identity<ReleaseNotes>) { return kReleaseNotes; }

// Accepts a version that starts with a digit and holds only ASCII letters, digits, dots, plus and
// minus signs. " v1.2.3 " becomes "1.2.3"; one v is removed, so "vv1" is refused.
std::optional<std::string> clean_notes_version(std::string_view version) {
  const auto chars = decode(version);
  const auto [from, to] = trimmed(chars, 0, chars.size());
  std::string out = encode(chars, from, to);
  if (out.starts_with('v')) out.erase(0, 1);
  if (out.empty() || out.size() > kNotesVersionLimit || out.front() < '0' || out.front() > '9') return std::nullopt;
  for (char c : out) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                         c == '+' || c == '-';
    if (!allowed) return std::nullopt;
  }
  return out;
}

std::optional<std::string> clean_notes(std::string_view notes) {
  const auto decoded = decode(notes);
  std::vector<char32_t> kept;
  kept.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;  // CRLF keeps its LF
    if (control(decoded[i])) continue;
    kept.push_back(decoded[i]);
  }
  // Trimming follows the removal of control characters, which could otherwise hide white space at
  // the ends.
  auto [from, to] = trimmed(kept, 0, kept.size());
  if (from == to) return std::nullopt;
  // The limit counts characters, not bytes, so the encoded text can be longer than the limit.
  if (to - from > kNotesLimit) {
    to = from + kNotesLimit;
    // Steps back to the last line feed inside the limit so that the text ends with a whole line.
    // With a limit of 8, "one\ntwo three" would be cut to "one\ntwo " and then to "one". A single
    // overlong line has no line feed and is cut at the limit. The result can't become empty,
    // because the first kept character is not white space.
    for (std::size_t i = to; i > from; --i) {
      if (kept[i - 1] == '\n') {
        to = trimmed(kept, from, i - 1).second;
        break;
      }
    }
  }
  return encode(kept, from, to);
}

std::optional<ReleaseNotes> release_notes_of(const nlohmann::json& document) {
  // The replace handler substitutes invalid UTF-8; the default handler would throw from dump.
  const auto read = api::read_wire_text<ReleaseNotes>(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!read) return std::nullopt;
  auto clean_version = clean_notes_version(read->version);
  if (!clean_version) return std::nullopt;
  auto clean = clean_notes(read->notes);
  if (!clean) return std::nullopt;
  return ReleaseNotes{std::move(*clean_version), std::move(*clean)};
}

nlohmann::ordered_json to_json(const ReleaseNotes& notes) { return api::to_wire_json(notes); }

}  // namespace venlox::updater
