/*
 * Turns a message's stored content into the text the search index holds, and offers that to SQL as
 * venlox_search_text. search_text_of takes the text and attachment names out of a content record,
 * or the raw content if it is not one, then strips the reserved marker words, spells emoji as
 * words and splits CJK runs into pairs. Last it appends the markers for attachments and links, so
 * that a search can match on them like words. The steps share no state, but their order matters.
 */
#include "venlox/core/db/search_text.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/api/attachment_content.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/text/utf8.hpp"

#include "next_code_point.hpp"

namespace venlox::core::db {
namespace {

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!text::is_unicode_white_space(next_code_point(s, i))) return false;
  }
  return true;
}

std::string_view skip_leading_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!text::is_unicode_white_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// The simple lower-case form of the letters that can match a marker character.
char32_t marker_fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return U'k';  // KELVIN SIGN lower-cases to k
  return c;
}

// Length in bytes of a case-folded match of the ASCII marker at s[i], or 0.
std::size_t marker_match(std::string_view s, std::size_t i, std::string_view marker) {
  // Only the text is folded, so the marker must be in lower case. The result counts bytes of s and
  // can exceed the marker's length, since a KELVIN SIGN takes three bytes where k takes one.
  std::size_t j = i;
  for (char m : marker) {
    if (j >= s.size()) return 0;
    if (marker_fold(next_code_point(s, j)) != static_cast<char32_t>(m)) return 0;
  }
  return j - i;
}

// A keycap ("1" U+FE0F U+20E3, the selector optional) at s[i]: its base alone is a plain
// character.
bool keycap_at(std::string_view s, std::size_t i) {
  // The first read moves i past the base, so the size test asks whether anything follows it.
  if (!is_keycap_base(next_code_point(s, i)) || i >= s.size()) return false;
  char32_t c = next_code_point(s, i);
  if (c == 0xFE0F) {
    if (i >= s.size()) return false;
    c = next_code_point(s, i);
  }
  return c == 0x20E3;
}

bool is_emoji_start(char32_t c) { return is_emoji_pictograph(c); }
bool emoji_starts_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  return is_emoji_start(next_code_point(s, j)) || keycap_at(s, i);
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool is_presentation_selector(char32_t c) { return c == 0xFE0E || c == 0xFE0F; }
// Marks that stay with the emoji before them: skin tones, the keycap, tag characters.
bool is_emoji_mark(char32_t c) { return (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F); }

// The code points of the emoji starting at s[i] (presentation selectors left out); advances i.
std::vector<char32_t> emoji_at(std::string_view s, std::size_t& i) {
  std::vector<char32_t> seq{next_code_point(s, i)};
  while (i < s.size()) {
    std::size_t j = i;
    const char32_t c = next_code_point(s, j);
    // A flag is exactly two indicators: with two in seq a third fails this test and ends the
    // emoji, so four in a row make two flags.
    if (seq.size() == 1 && is_regional_indicator(seq[0]) && is_regional_indicator(c)) {
      seq.push_back(c);
    } else if (is_emoji_mark(c)) {
      seq.push_back(c);
    } else if (!is_presentation_selector(c)) {
      // A joiner is consumed only together with an emoji after it. Otherwise i stays in front of
      // the joiner, which the caller then handles as ordinary text.
      if (c != 0x200D || j >= s.size()) break;
      std::size_t k = j;
      const char32_t joined = next_code_point(s, k);
      if (!is_emoji_start(joined)) break;
      seq.push_back(c);
      seq.push_back(joined);
      j = k;
    }
    i = j;
  }
  return seq;
}

void flush_run(std::string& out, std::vector<std::string>& run) {
  if (run.size() == 1) {
    out += run[0];
    out += ' ';
  } else if (run.size() >= 2) {
    // Overlapping pairs: 日本語 gives "日本 本語 ". The closing space keeps the run apart from whatever
    // follows.
    for (std::size_t k = 0; k + 1 < run.size(); ++k) {
      if (k > 0) out += ' ';
      out += run[k];
      out += run[k + 1];
    }
    out += ' ';
  }
  run.clear();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter is needed: std::tolower is undefined for the negative values that
  // UTF-8 bytes above 0x7F have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void search_text_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_TEXT:
      break;
    default:
      sqlite3_result_error(ctx, "venlox_search_text: the argument is not text", -1);
      // Must follow sqlite3_result_error, which sets the code to SQLITE_ERROR; the message stays.
      sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT_FUNCTION);
      return;
  }
  // Read before the byte count, because this call may convert the value to UTF-8 and the count
  // must be that of the converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view content(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (!text::is_valid_utf8(content)) {
    sqlite3_result_error(ctx, "venlox_search_text: the argument is not valid UTF-8", -1);
    sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT_FUNCTION);
    return;
  }
  const std::string out = search_text_of(content);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// Kana, Han ideographs and Hangul syllables. Half-width kana and single Hangul jamo fall outside
// and are kept as ordinary text.
bool is_cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Returns nothing for content to be searched as it stands: plain text, broken JSON, or an object
// with neither key, such as {"a":1}. A text value that is not a string counts as empty, and
// attachments without a usable name still set has_attachments.
std::optional<SearchContent> parse_search_content(std::string_view content) {
  const std::string_view rest = skip_leading_whitespace(content);
  if (rest.empty() || rest.front() != '{') return std::nullopt;
  const auto json = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  // Read by the index's own parser, as every stored row was indexed; the keys are the
  // content record's.
  const auto txt = json.find(api::kContentKeys.text);
  const auto att = json.find(api::kContentKeys.attachments);
  if (txt == json.end() && att == json.end()) return std::nullopt;
  SearchContent out;
  if (txt != json.end() && txt->is_string()) out.text = txt->get<std::string>();
  if (att != json.end() && att->is_array()) {
    out.has_attachments = !att->empty();
    for (const auto& entry : *att) {
      if (!entry.is_object()) continue;
      const auto name = entry.find(api::kAttachmentKeys.name);
      if (name == entry.end() || !name->is_string()) continue;
      const auto& s = name->get_ref<const std::string&>();
      if (!is_blank(s)) out.attachment_names.push_back(s);
    }
  }
  return out;
}

static std::string searchable_text_from(const std::optional<SearchContent>& parsed, std::string_view content) {
  if (!parsed) return std::string(content);
  // The views point into parsed, which outlives them. Text "hi" with a.pdf and b.png gives "hi
  // a.pdf b.png"; blank text is skipped so that no stray space leads.
  std::vector<std::string_view> parts;
  if (!is_blank(parsed->text)) parts.push_back(parsed->text);
  for (const auto& n : parsed->attachment_names) parts.push_back(n);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string searchable_text_of(std::string_view content) {
  return searchable_text_from(parse_search_content(content), content);
}

static bool text_has_link(std::string_view searchable) {
  const std::string lower = ascii_lower(searchable);
  return lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
         lower.find("www.") != std::string::npos;
}

std::string strip_search_markers(std::string_view text) {
  std::string current(text);
  for (std::string_view marker : {kAttachmentMarker, kLinkMarker}) {
    std::string out;
    out.reserve(current.size());
    for (std::size_t i = 0; i < current.size();) {
      if (const std::size_t n = marker_match(current, i, marker); n > 0) {
        i += n;
        continue;
      }
      // Copying whole code points means a match is tried only at the start of one.
      std::size_t j = i;
      next_code_point(current, j);
      out.append(current, i, j - i);
      i = j;
    }
    current = std::move(out);
  }
  return current;
}

std::string expand_cjk_bigrams(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size() * 2);
  std::vector<std::string> run;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    const std::string_view ch = text.substr(start, i - start);
    if (is_cjk_char(c)) {
      run.emplace_back(ch);
    } else {
      flush_run(spaced, run);
      spaced += ch;
    }
  }
  // A run that ends the text has no later character to flush it.
  flush_run(spaced, run);

  // Collapse every white-space stretch to one space and drop it at both ends.
  std::string out;
  out.reserve(spaced.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < spaced.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(spaced, i);
    if (text::is_unicode_white_space(c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing ones never reach out.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(spaced, start, i - start);
  }
  return out;
}

std::string spell_emoji(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!emoji_starts_at(text, i)) {
      std::size_t j = i;
      next_code_point(text, j);
      out.append(text, start, j - start);
      i = j;
      continue;
    }
    // The spaces make each emoji a word of its own. A keycap 1 becomes the prefix followed by
    // 31x20e3, with or without its presentation selector, so both spellings match.
    out += ' ';
    out += kEmojiWordPrefix;
    const auto seq = emoji_at(text, i);
    for (std::size_t k = 0; k < seq.size(); ++k)
      fmt::format_to(std::back_inserter(out), "{}{:x}", k ? "x" : "", static_cast<std::uint32_t>(seq[k]));
    out += ' ';
  }
  return out;
}

bool contains_emoji(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); next_code_point(text, i))
    if (emoji_starts_at(text, i)) return true;
  return false;
}

bool content_has_attachment(std::string_view content) {
  auto parsed = parse_search_content(content);
  return parsed && parsed->has_attachments;
}

bool content_has_link(std::string_view content) { return text_has_link(searchable_text_of(content)); }

std::string search_text_of(std::string_view content) {
  // One parse serves the text and both marker tests.
  const auto parsed = parse_search_content(content);
  // The link test below needs this form, from before the rewriting. It leaves out a record's other
  // fields, so a URL there sets no marker, while one in an attachment name does.
  const std::string searchable = searchable_text_from(parsed, content);
  // Stripping comes first so that a marker word typed in a message does not pass for a real one,
  // and expand_cjk_bigrams last because it also collapses the spaces spell_emoji adds.
  std::string out = expand_cjk_bigrams(spell_emoji(strip_search_markers(searchable)));
  if (parsed && parsed->has_attachments) {
    out += ' ';
    out += kAttachmentMarker;
  }
  if (text_has_link(searchable)) {
    out += ' ';
    out += kLinkMarker;
  }
  return out;
}

int register_search_text_function(sqlite3* db) {
  // SQLITE_DETERMINISTIC is a promise that equal input gives equal output, so search_text_of must
  // not come to depend on settings, time or the database.
  return sqlite3_create_function_v2(db, "venlox_search_text", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    &search_text_sql, nullptr, nullptr, nullptr);
}

}  // namespace venlox::core::db
