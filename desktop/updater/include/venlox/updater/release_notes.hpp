#pragma once
// The notes of a release as the update page may show them: the document's own "version" and
// "notes" members, checked and cleaned so that nothing the page renders can carry control
// characters or run on without end.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace venlox::updater {

struct ReleaseNotes {
  std::string version;  // without a leading "v"
  std::string notes;
};

inline constexpr std::size_t kNotesLimit = 8000;  // characters (Unicode scalar values)
inline constexpr std::size_t kNotesVersionLimit = 64;

// Trimmed, one leading "v" removed; 1 to 64 of ASCII letters, digits, ".", "+" and "-"
// beginning with a digit. None otherwise.
std::optional<std::string> clean_notes_version(std::string_view version);
// CRLF to LF, control characters but tab and LF removed, trimmed; a text over the limit is
// cut at its last line feed within the limit (or at the limit when it has none). None when
// nothing is left.
std::optional<std::string> clean_notes(std::string_view notes);
// Both from a release document; none when either is missing or unusable.
std::optional<ReleaseNotes> release_notes_of(const nlohmann::json& document);

// The notes as the page reads them: {"version", "notes"}, the release document's own keys.
nlohmann::ordered_json to_json(const ReleaseNotes& notes);

}  // namespace venlox::updater
