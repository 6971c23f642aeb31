#pragma once
// The text rules every importer shares: the markdown escapes of imported bodies, and the
// cleaning and de-duplication of the names categories, channels and groups are given.
#include <set>
#include <string>
#include <string_view>

namespace venlox::import {

// A name taken from the source keeps at most this many characters (Unicode scalar values).
inline constexpr std::size_t kImportNameLimit = 100;

// Every markdown special character (backslash, "*", "_", "~", backquote) with a backslash
// before it; everything else unchanged.
std::string escape_markdown(std::string_view text);

// The same escapes word by word, so that what a reader sees stays readable: the text is split
// at each U+0020 (other white space stays inside the pieces, and the spacing is kept); a piece
// beginning with "@", "http://" or "https://" (ASCII case ignored) is left alone, and an "_"
// between two letters or digits (Unicode classes) that is not a piece's first character stays
// unescaped, so snake_case names survive.
std::string escape_markdown_text(std::string_view text);

// A display name from a source name: control characters, "<", ">" and the bidirectional
// marks, embeddings, overrides and isolates removed, Unicode white space trimmed, at most 100
// characters; when nothing is left, `label` + " " + `source_id` (never shortened).
std::string sanitize_name(std::string_view name, std::string_view label, std::string_view source_id);

// A name unique within `used_lower`, the lower-cased names one planning run has handed out
// (the set is changed): the name itself when its lower-cased form is new, else the first of
// "<name> (2)", "<name> (3)", ... whose lower-cased form is, the name cut so that the whole
// stays within 100 characters. Case is ignored because a group finds its channels ignoring
// case: "General" and "general" would be one channel there.
std::string dedupe_name(std::string_view name, std::set<std::string>& used_lower);

// The first `limit` characters of a text (whole UTF-8 sequences; a byte that starts none
// counts as one character).
std::string_view first_characters(std::string_view text, std::size_t limit);

// The text without Unicode white space at either end, as an owned string.
std::string trimmed(std::string_view text);

}  // namespace venlox::import
