/*
 * Turns text from exports into text and names fit for import. One group escapes Markdown, either
 * everywhere or piece by piece so that links and mentions survive. The other cleans a name, cuts
 * it to the limit and makes it unique within a caller's set. Limits count decoded characters, not
 * bytes.
 */
#include "venlox/import/import_text.hpp"

#include <fmt/format.h>

#include "venlox/api/text_rules.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/text/ascii_case.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

bool is_markdown_special(char32_t c) { return c == U'\\' || c == U'*' || c == U'_' || c == U'~' || c == U'`'; }

std::string_view trim_end_white_space(std::string_view s) {
  // Trimming the front of a text that starts with a non-space character leaves it whole.
  const std::string_view trimmed = venlox::text::trim_unicode_white_space(s);
  // An empty result returns early because the offset below is only meaningful for a view that
  // points into s.
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

void escape_piece(std::string_view piece, std::string& out) {
  if (piece.starts_with('@') || venlox::text::ascii_starts_with_ignoring_case(piece, "http://") ||
      venlox::text::ascii_starts_with_ignoring_case(piece, "https://")) {
    out += piece;
    return;
  }
  std::optional<char32_t> previous;
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t length = 0;
    const char32_t c = venlox::text::decode_utf8_at(piece, i, length);
    // An underscore between two alphanumeric characters stays bare, so snake_case is unchanged,
    // while _x_ becomes \_x\_. In a__b each underscore has another underscore as a neighbour, so
    // both are escaped.
    if (c == U'_' && previous && core::is_alphanumeric(*previous) && i + length < piece.size()) {
      std::size_t next_length = 0;
      const char32_t next = venlox::text::decode_utf8_at(piece, i + length, next_length);
      if (core::is_alphanumeric(next)) {
        out += '_';
        previous = c;
        i += length;
        continue;
      }
    }
    if (is_markdown_special(c)) out += '\\';
    out.append(piece.substr(i, length));
    previous = c;
    i += length;
  }
}

}  // namespace

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The special characters are ASCII, so no byte of a longer sequence is one of them.
    if (is_markdown_special(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// Each space ends a piece, and escape_piece copies a piece unescaped if it starts like a mention
// or a web link, since added backslashes would alter its target. Two spaces in a row give an empty
// piece, so the spacing is kept exactly.
std::string escape_markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    escape_piece(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start), out);
    if (space == std::string_view::npos) break;
    out += ' ';
    start = space + 1;
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(venlox::text::trim_unicode_white_space(text)); }

// Steps by whole decoded characters, so the cut does not split a multi-byte sequence. The result
// is a view into text and must not outlive it.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    std::size_t length = 0;
    venlox::text::decode_utf8_at(text, at, length);
    at += length;
  }
  return text.substr(0, at);
}

// Forbidden characters go first because removing them can expose white space at the ends. The cut
// can leave a space last, hence the second trim. A name with nothing left becomes the label
// followed by the source id.
std::string sanitize_name(std::string_view name, std::string_view label, std::string_view source_id) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::size_t length = 0;
    const char32_t c = venlox::text::decode_utf8_at(name, i, length);
    if (!api::is_forbidden_display_char(c)) kept.append(name.substr(i, length));
    i += length;
  }
  const std::string_view trimmed = venlox::text::trim_unicode_white_space(kept);
  if (trimmed.empty()) return fmt::format("{} {}", label, source_id);
  return std::string(trim_end_white_space(first_characters(trimmed, kImportNameLimit)));
}

// The insert both tests and claims the lower-cased name, so callers must pass the same set for all
// names that have to differ. After "Bob", the name "bob" comes back as "bob (2)".
std::string dedupe_name(std::string_view name, std::set<std::string>& used_lower) {
  if (used_lower.insert(core::to_lower_full(name)).second) return std::string(name);
  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = fmt::format(" ({})", n);
    // The suffix is ASCII, so its byte size equals its character count: " (2)" takes 4 characters
    // from the limit, and name plus suffix still fit.
    std::string candidate(trim_end_white_space(first_characters(name, kImportNameLimit - suffix.size())));
    candidate += suffix;
    if (used_lower.insert(core::to_lower_full(candidate)).second) return candidate;
  }
}

}  // namespace venlox::import
