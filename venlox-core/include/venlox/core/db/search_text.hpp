#pragma once
// The text that the full-text index holds for a message: caption plus attachment names,
// CJK runs as overlapping pairs, each emoji as a word of its own, and marker tokens for
// attachments and links. The index is
// contentless, so this must stay deterministic; changing its output for any content means
// raising kSearchTextVersion so the upkeep task reindexes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace venlox::core::db {

inline constexpr std::string_view kSearchTextVersion = "3";
inline constexpr std::string_view kAttachmentMarker = "zzvenloxatt";
inline constexpr std::string_view kLinkMarker = "zzvenloxlnk";
// The tokenizer reads emoji as separators, so each emoji is spelled as a word: this prefix,
// then its code points in lower-case hexadecimal joined by "x".
inline constexpr std::string_view kEmojiWordPrefix = "zzvenloxemo";

struct SearchContent {
  std::string text;
  std::vector<std::string> attachment_names;
  bool has_attachments = false;
};

// The parts of a MessageContent object; none when the content is plain text.
std::optional<SearchContent> parse_search_content(std::string_view content);
std::string searchable_text_of(std::string_view content);
std::string strip_search_markers(std::string_view text);
std::string expand_cjk_bigrams(std::string_view text);
bool is_cjk_char(char32_t c);
// Each emoji (with its skin-tone modifiers, keycap and tag marks, the members of a
// zero-width-joiner sequence, a flag's two regional indicators) replaced by its spelled
// word between spaces; presentation selectors are left out so that an emoji typed with or
// without one is the same word.
std::string spell_emoji(std::string_view text);
bool contains_emoji(std::string_view text);
bool content_has_attachment(std::string_view content);
bool content_has_link(std::string_view content);

// The whole function on a text value.
std::string search_text_of(std::string_view content);

// Registers venlox_search_text(content) on the connection: one argument, UTF-8,
// deterministic and innocuous (so triggers and the schema may call it).
int register_search_text_function(sqlite3* db);

}  // namespace venlox::core::db
