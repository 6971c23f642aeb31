/*
 * Finds, for each import candidate, an existing emoji that has the same picture. Candidates go
 * through the same conversion as created emoji, since stored hashes cover converted bytes and a
 * hash of the source file would not match. Among the shortcodes sharing a hash, one that fits the
 * candidate's name is preferred. Files that cannot be read or converted simply get no match.
 */
#include "venlox/engine/emoji/import_matches.hpp"

#include <optional>

#include "venlox/core/digest_text.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/emoji/emoji_image.hpp"
#include "venlox/import/shortcode.hpp"

namespace venlox::engine::emoji {

namespace {

// `shortcode` is the form itself, or the form, "_" and one or more ASCII digits.
bool names_the_form(std::string_view shortcode, std::string_view form) {
  if (shortcode == form) return true;
  // The minimum length leaves room for the underscore and one digit, and keeps the index in range.
  // For the form "cat", "cat_2" passes, while "cat_" is too short.
  if (shortcode.size() < form.size() + 2 || !shortcode.starts_with(form) || shortcode[form.size()] != '_') return false;
  for (char c : shortcode.substr(form.size() + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> converted_hash(const std::filesystem::path& path) {
  // A file the conversion would refuse for its size is never loaded.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kEmojiSourceMax) return std::nullopt;
  auto bytes = core::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto processed = process_emoji_image(*bytes);
  if (!processed) return std::nullopt;
  return core::sha256_hex(processed->bytes);
}

}  // namespace

std::map<std::string, std::string> prepare_import_emoji_matches(std::vector<ImportEmojiCandidate> candidates,
                                                                ExistingEmoji existing) {
  std::map<std::string, std::string> matches;
  std::map<std::filesystem::path, std::optional<std::string>> hashes;
  for (const ImportEmojiCandidate& candidate : candidates) {
    auto known = hashes.find(candidate.path);
    // Results are remembered per path, failures included, so a file shared by several candidates
    // is read and converted once.
    if (known == hashes.end()) known = hashes.emplace(candidate.path, converted_hash(candidate.path)).first;
    if (!known->second) continue;
    const auto shortcodes = existing.find(*known->second);
    if (shortcodes == existing.end() || shortcodes->second.empty()) continue;
    const std::string form = venlox::import::normalize_shortcode(candidate.name);
    // Points into `existing`, which is held by value and not changed, so the pointer stays valid
    // for the loop.
    const std::string* chosen = nullptr;
    for (const std::string& shortcode : shortcodes->second) {
      if (names_the_form(shortcode, form)) {
        chosen = &shortcode;
        break;
      }
    }
    // With no fitting name, the first shortcode stands in, unless the candidate accepts name
    // matches only.
    if (!chosen && !candidate.name_match_only) chosen = &shortcodes->second.front();
    // If two candidates share a key, the later match replaces the earlier one.
    if (chosen) matches[candidate.key] = *chosen;
  }
  return matches;
}

}  // namespace venlox::engine::emoji
