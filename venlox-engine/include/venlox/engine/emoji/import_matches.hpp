#pragma once
// Which custom emoji of an imported archive a group already has: each imported picture is
// converted exactly as an upload would convert it and looked up by the hash of the result,
// and the name (in its shortcode form, venlox::import::normalize_shortcode) decides between
// shortcodes that share the picture.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::engine::emoji {

struct ImportEmojiCandidate {
  std::string key;   // the import's own id, the key of the result
  std::string name;  // the name in the archive
  bool name_match_only = false;
  std::filesystem::path path;
};

// Content hash -> the group's shortcodes with that picture, in the caller's order.
using ExistingEmoji = std::map<std::string, std::vector<std::string>>;

// Candidate key -> the chosen existing shortcode; no entry without a match. A file that
// cannot be read or converted simply has no match. Each path is read and converted once.
// Blocking: run it on the blocking pool.
std::map<std::string, std::string> prepare_import_emoji_matches(std::vector<ImportEmojiCandidate> candidates,
                                                                ExistingEmoji existing);

}  // namespace venlox::engine::emoji
