/*
 * Turns stored message rows into JSON search results, each with a short excerpt and the ranges to
 * highlight in it. The query's words are lowercased once into needles, the message is reduced to
 * plain text, a window around the earliest match is cut out, and the needles are then searched
 * again inside that window. Matching runs on a case-folded copy that maps its bytes back to the
 * original, because lowercasing can change byte lengths. Cut points are byte offsets moved to
 * whole UTF-8 characters, while highlight ranges count UTF-16 units.
 */
#include "venlox/engine/search/search_results.hpp"

#include <algorithm>
#include <set>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/search_text.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/engine/reading/message_origin.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::search {

namespace {

// These limits count UTF-8 bytes, not characters. kSnippetAfter is measured from the start of the
// match, so the match itself uses up part of it.
constexpr std::size_t kSnippetBefore = 60;
constexpr std::size_t kSnippetAfter = 120;
constexpr std::size_t kPreviewBytes = 180;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kPieceSeparator = " \u00b7 ";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a cut left so it never splits a character: with a two-byte character at bytes 3 and 4,
// offset 4 becomes 3. An offset at the end is returned unchanged, since there is no byte to
// inspect there.
std::size_t boundary_at_or_before(std::string_view s, std::size_t at) {
  at = std::min(at, s.size());
  while (at > 0 && at < s.size() && is_continuation(s[at])) --at;
  return at;
}

// The rightward counterpart: in the same example offset 4 becomes 5, so the character is kept
// whole.
std::size_t boundary_at_or_after(std::string_view s, std::size_t at) {
  while (at < s.size() && is_continuation(s[at])) ++at;
  return std::min(at, s.size());
}

// `starts` has one entry per folded byte and none for the end, so the end is accepted separately.
bool folded_boundary(const FoldedText& folded, std::size_t at) {
  return at == folded.text.size() || (at < folded.text.size() && folded.starts[at]);
}

// The first occurrence of `needle` in the folded text that starts and ends on whole
// characters of the original; npos when there is none.
std::size_t find_whole(const FoldedText& folded, std::string_view needle, std::size_t from) {
  while (true) {
    const std::size_t m = folded.text.find(needle, from);
    if (m == std::string::npos) return m;
    // When one character folds to three bytes, only the first is marked as a start. A match ending
    // after that first byte is therefore rejected, as it would cover part of an original
    // character.
    if (folded_boundary(folded, m) && folded_boundary(folded, m + needle.size())) return m;
    // The retry resumes at the next character start, because no match beginning inside a character
    // can be accepted.
    from = m + 1;
    while (from < folded.text.size() && !folded.starts[from]) ++from;
  }
}

// UTF-16 units before each byte of `s` (one more entry for its end).
std::vector<std::size_t> utf16_offsets(std::string_view s) {
  // For "a", a four-byte emoji and "b" the entries are 0, 1, 1, 1, 1, 3, 4: each byte of a
  // character holds that character's starting unit.
  std::vector<std::size_t> out(s.size() + 1, 0);
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(s, i, len);
    for (std::size_t k = 0; k < len; ++k) out[i + k] = units;
    // Code points above U+FFFF take a surrogate pair in UTF-16.
    units += c > 0xFFFF ? 2 : 1;
    i += len;
  }
  out[s.size()] = units;
  return out;
}

// Flattens a format tree to text, with code blocks on lines of their own. The line break is only
// noted and gets written when more text follows, so text "a", code "x", text "b" gives "a\nx\nb",
// and a block at the end leaves no trailing newline.
struct PlainWriter {
  std::string out;
  bool line_pending = false;

  void add(std::string_view text) {
    if (line_pending) {
      out += '\n';
      line_pending = false;
    }
    out += text;
  }
  void walk(const std::vector<core::FormatNode>& nodes) {
    using Kind = core::FormatNode::Kind;
    for (const auto& node : nodes) {
      switch (node.kind) {
        case Kind::text:
        case Kind::inlineCode: add(node.text); break;
        case Kind::code:
          if (!out.empty()) line_pending = true;
          add(node.text);
          line_pending = true;
          break;
        case Kind::bold:
        case Kind::italic:
        case Kind::underline:
        // Style markers vanish; the children write to the same output and share the pending line
        // break.
        case Kind::strike: walk(node.children); break;
      }
    }
  }
};

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Builds the lowercase copy together with two byte-indexed maps. For "Éa", with É becoming the
// two-byte é, `origin` is 0, 0, 2, 3 and `starts` is true, false, true.
FoldedText fold_case(std::string_view text) {
  FoldedText out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size() + 1);
  out.starts.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(text, i, len);
    const std::size_t before = out.text.size();
    if (c < 0x80) {
      out.text += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      out.text += core::to_lower_full(text.substr(i, len));
    }
    for (std::size_t k = before; k < out.text.size(); ++k) {
      out.origin.push_back(i);
      out.starts.push_back(k == before);
    }
    i += len;
  }
  // The extra entry lets a match that ends at the end of the text be mapped back as well.
  out.origin.push_back(text.size());
  return out;
}

// Empty words are dropped: an empty needle would match at offset 0 and pin every snippet to the
// start of its message.
std::vector<std::string> snippet_needles(const SearchQuery& query) {
  std::vector<std::string> out;
  for (const auto* words : {&query.phrases, &query.terms})
    for (const auto& word : *words)
      if (auto lower = core::to_lower_full(word); !lower.empty()) out.push_back(std::move(lower));
  return out;
}

std::string plain_text_of_nodes(const std::vector<core::FormatNode>& nodes) {
  PlainWriter writer;
  writer.walk(nodes);
  // A member of a local object is not moved implicitly on return; without std::move the string
  // would be copied.
  return std::move(writer.out);
}

std::string plain_text_of_message(std::string_view text) {
  return plain_text_of_nodes(core::parse_message_format(text));
}

std::string display_text_of(std::string_view content) {
  // Content that does not parse as a caption with attachments is treated as message text in full.
  const auto parsed = core::db::parse_search_content(content);
  if (!parsed) return plain_text_of_message(content);
  std::vector<std::string> pieces;
  if (auto caption = plain_text_of_message(parsed->text); !text::trim_unicode_white_space(caption).empty())
    pieces.push_back(std::move(caption));
  for (const auto& name : parsed->attachment_names) pieces.push_back(name);
  // A mark between the caption and each file name: with a plain space the name would read as
  // the caption's last word ("and the notes notes.txt").
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += kPieceSeparator;
    out += pieces[i];
  }
  return out;
}

// For a match at byte 100 of 300 ASCII bytes the window is 40 to 220, with an ellipsis on both
// sides. For a match at byte 10 it starts at 0 and has no leading ellipsis.
std::string make_snippet(std::string_view display, const std::vector<std::string>& needles) {
  const FoldedText folded = fold_case(display);
  std::size_t first = std::string::npos;
  // npos is the largest size_t, so needles that are not found never win the minimum.
  for (const auto& needle : needles) first = std::min(first, find_whole(folded, needle, 0));
  if (first == std::string::npos) {
    if (display.size() <= kPreviewBytes) return std::string(display);
    return std::string(text::utf8_prefix(display, kPreviewBytes)) + std::string(kEllipsis);
  }
  // `first` is an offset in the folded text and must be translated before it is used to cut
  // `display`.
  const std::size_t p = folded.origin[first];
  const std::size_t start = boundary_at_or_before(display, p >= kSnippetBefore ? p - kSnippetBefore : 0);
  const std::size_t end = boundary_at_or_after(display, std::min(p + kSnippetAfter, display.size()));
  std::string out;
  if (start > 0) out += kEllipsis;
  out += display.substr(start, end - start);
  if (end < display.size()) out += kEllipsis;
  return out;
}

std::vector<HighlightSpan> highlight_ranges(std::string_view snippet, const std::vector<std::string>& needles) {
  const FoldedText folded = fold_case(snippet);
  const auto units = utf16_offsets(snippet);
  std::vector<HighlightSpan> found;
  for (const auto& needle : needles) {
    // An empty needle would match without advancing `from`, and the loop would never end.
    if (needle.empty()) continue;
    for (std::size_t from = 0;;) {
      const std::size_t m = find_whole(folded, needle, from);
      if (m == std::string::npos) break;
      const std::size_t end = m + needle.size();
      found.emplace_back(units[folded.origin[m]], units[folded.origin[end]]);
      from = end;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<HighlightSpan> merged;
  for (const auto& span : found) {
    // Sorting by start makes a single pass enough. Touching spans join too: [0,3) and [3,5) become
    // [0,5). The maximum keeps a longer span from being shortened by one nested in it.
    if (!merged.empty() && merged.back().second >= span.first) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

namespace {

// A span is written as its two ends, [start, end].
void read_highlights(const api::ValueReader& value, std::vector<HighlightSpan>& out) {
  std::vector<std::vector<std::size_t>> ends;
  api::read_wire_value(value, ends);
  out.clear();
  for (const auto& pair : ends) {
    // An entry without exactly two numbers is skipped.
    if (pair.size() == 2) out.emplace_back(pair[0], pair[1]);
  }
}
api::ordered_json write_highlights(const std::vector<HighlightSpan>& spans) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& [start, end] : spans) out.push_back(api::ordered_json::array({start, end}));
  return out;
}

constexpr api::WireField<Snippet> kSnippetFields[] = {
    api::field<&Snippet::text>("text"),
    api::field_with<&Snippet::highlights, &read_highlights, &write_highlights>("highlights")};
constexpr api::WireRecord<Snippet> kSnippet{"struct Snippet", kSnippetFields, api::WireForms::object};

}  // namespace

const api::WireRecord<Snippet>& wire_record(std::type_identity<Snippet>) { return kSnippet; }

nlohmann::ordered_json build_search_result(const SearchRow& row,
                                           const std::map<std::string, CachedConversation>& conversations,
                                           const std::map<std::string, reading::UserNames>& senders,
                                           const std::vector<std::string>& needles) {
  // A conversation or sender absent from the maps does not drop the row; the fields that depend on
  // it become null.
  const auto conversation = conversations.find(row.conversation_id);
  const CachedConversation* cached = conversation == conversations.end() ? nullptr : &conversation->second;
  const auto sender = senders.find(row.sender_id);
  const reading::UserNames* names = sender == senders.end() ? nullptr : &sender->second;
  const std::string snippet = make_snippet(display_text_of(row.content), needles);

  nlohmann::ordered_json out;
  out["message_id"] = row.id;
  out["conversation_id"] = row.conversation_id;
  out["conversation_kind"] = cached ? nlohmann::ordered_json(cached->kind) : nlohmann::ordered_json(nullptr);
  out["conversation_name"] = cached ? optional_json(cached->name) : nullptr;
  out["group_id"] = cached ? optional_json(cached->group_id) : nullptr;
  out["group_name"] = cached ? optional_json(cached->group_name) : nullptr;
  out["sender_id"] = row.sender_id;
  out["sender_username"] = names ? nlohmann::ordered_json(names->username) : nlohmann::ordered_json(nullptr);
  // Unlike the nullable fields around it, this key is left out when there is no preferred name.
  if (names && names->preferred_name) out["sender_display_name"] = *names->preferred_name;
  out["thread_id"] = optional_json(row.thread_id);
  out["has_attachment"] = core::db::content_has_attachment(row.content);
  out["has_link"] = core::db::content_has_link(row.content);
  out["content"] = row.content;
  out["sent_at"] = row.sent_at;
  // The ranges are computed on the finished snippet, so they already count a leading ellipsis.
  out["snippet"] = api::to_wire_json(Snippet{.text = snippet, .highlights = highlight_ranges(snippet, needles)});
  // The key appears only when an origin is stored and it decodes.
  if (row.forward_origin) {
    if (auto origin = reading::decode_message_origin(*row.forward_origin)) out["origin"] = std::move(*origin);
  }
  return out;
}

std::vector<nlohmann::ordered_json> build_search_results(
    const std::vector<SearchRow>& rows, const std::map<std::string, CachedConversation>& conversations,
    const std::map<std::string, reading::UserNames>& senders, const SearchQuery& query) {
  const auto needles = snippet_needles(query);
  std::vector<nlohmann::ordered_json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(build_search_result(row, conversations, senders, needles));
  return out;
}

}  // namespace venlox::engine::search
