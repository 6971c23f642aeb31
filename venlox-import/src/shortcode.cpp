/*
 * Turns emoji names into shortcodes and settles who gets which. normalize_shortcode reduces a name
 * to lower-case ASCII letters, digits and single underscores, and plan_emoji claims the result in
 * a set that the caller passes from one call to the next. Because earlier calls win, callers sort
 * with emoji_plan_order first.
 */
#include "venlox/import/shortcode.hpp"

#include <fmt/format.h>

namespace venlox::import {
namespace {

bool is_ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view trim_underscores_end(std::string_view s) {
  while (s.ends_with('_')) s.remove_suffix(1);
  return s;
}

}  // namespace

// "Party  Parrot!" becomes "party_parrot": the two spaces give one underscore, and the one from
// the final mark is trimmed. A name without ASCII letters or digits gives an empty result.
std::string normalize_shortcode(std::string_view name) {
  std::string out;
  bool after_separator = false;
  for (char c : name) {
    // Every byte of a non-ASCII character is "something else", and a run of them is one "_".
    if (is_ascii_alphanumeric(c)) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      after_separator = false;
    } else if (!after_separator) {
      out += '_';
      after_separator = true;
    }
  }
  std::string_view s = out;
  while (s.starts_with('_')) s.remove_prefix(1);
  s = trim_underscores_end(s);
  // Trimmed again after the cut, which may have landed just behind an underscore.
  return std::string(trim_underscores_end(s.substr(0, kShortcodeMax)));
}

// Compares decimal ids of any length without parsing them: "9" precedes "10" by length, "10"
// precedes "12" by text. This equals numeric order only without leading zeros.
bool numeric_text_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Decides who claims a contested shortcode: the most used emoji, then one whose name is already a
// valid form, then the lower id.
bool emoji_plan_order(const ExportEmoji& a, const ExportEmoji& b) {
  if (a.use_count != b.use_count) return a.use_count > b.use_count;
  const bool a_plain = a.name == normalize_shortcode(a.name);
  const bool b_plain = b.name == normalize_shortcode(b.name);
  if (a_plain != b_plain) return a_plain;
  return numeric_text_less(a.id, b.id);
}

PlannedEmoji emoji_plan_base(const ExportEmoji& emoji, std::optional<std::string> alias_of) {
  PlannedEmoji entry;
  entry.source_id = emoji.id;
  entry.source_name = emoji.name;
  entry.alias_of = std::move(alias_of);
  entry.image = emoji.image;
  entry.uses = emoji.use_count;
  entry.animated = emoji.animated;
  return entry;
}

PlannedEmoji plan_emoji(const ExportEmoji& emoji, std::optional<std::string> alias_of,
                        const std::map<std::string, std::string>& known_emoji, std::set<std::string>& used_shortcodes) {
  PlannedEmoji entry = emoji_plan_base(emoji, std::move(alias_of));
  // An emoji known to the target keeps its shortcode whatever its picture or name, so this test
  // precedes the others.
  if (const auto known = known_emoji.find(emoji.id); known != known_emoji.end()) {
    entry.shortcode = known->second;
    entry.exists = true;
    return entry;
  }
  const auto* local = emoji.image ? std::get_if<LocalMedia>(&*emoji.image) : nullptr;
  if (emoji.image && std::holds_alternative<RemoteMedia>(*emoji.image)) {
    entry.note = EmojiNote{EmojiNote::image_remote, {}};
    return entry;
  }
  if (!local || !is_existing_regular_file(local->path)) {
    entry.note = EmojiNote{EmojiNote::image_missing, {}};
    return entry;
  }
  const std::string wanted = normalize_shortcode(emoji.name);
  if (wanted.size() < kShortcodeMin) {
    entry.note = EmojiNote{EmojiNote::no_valid_shortcode, {}};
    return entry;
  }
  // insert both tests and claims the name, so two emoji cannot receive the same one here.
  if (used_shortcodes.insert(wanted).second) {
    entry.shortcode = wanted;
    return entry;
  }
  // If "party" is taken, "party_2" is tried, then "party_3". The stem is shortened to leave room
  // for the suffix, and trimmed so that a cut behind an underscore does not produce two in a row.
  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = fmt::format("_{}", n);
    std::string candidate(trim_underscores_end(std::string_view(wanted).substr(0, kShortcodeMax - suffix.size())));
    candidate += suffix;
    if (used_shortcodes.insert(candidate).second) {
      entry.shortcode = std::move(candidate);
      entry.note = EmojiNote{EmojiNote::renamed, wanted};
      return entry;
    }
  }
}

}  // namespace venlox::import
