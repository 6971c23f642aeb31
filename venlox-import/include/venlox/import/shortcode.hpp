#pragma once
// Shortcodes of custom emoji (2 to 32 characters of a-z, 0-9 and "_") made from the free-form
// names exports bring, and the planning of one emoji: whether the group already has it, which
// shortcode it gets, or why it cannot be imported.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

inline constexpr std::size_t kShortcodeMin = 2;
inline constexpr std::size_t kShortcodeMax = 32;

// ASCII letters lower-cased and digits kept; every run of anything else (the "_" included)
// one "_"; "_" trimmed at both ends; cut to 32 and "_" trimmed at the end again. Possibly
// empty.
std::string normalize_shortcode(std::string_view name);

// Which of two emoji claims a contested shortcode first: the more used, then the one whose
// name already is its shortcode, then the smaller source id (as a decimal number).
bool emoji_plan_order(const ExportEmoji& a, const ExportEmoji& b);

// The entry before any decision: copies of the emoji, no shortcode, not existing, no note.
PlannedEmoji emoji_plan_base(const ExportEmoji& emoji, std::optional<std::string> alias_of);

// Plans one emoji. `known_emoji` maps a source emoji id to the shortcode the group already has
// for it; `used_shortcodes` is the run's taken set and grows by every shortcode handed out.
PlannedEmoji plan_emoji(const ExportEmoji& emoji, std::optional<std::string> alias_of,
                        const std::map<std::string, std::string>& known_emoji, std::set<std::string>& used_shortcodes);

// Texts that hold decimal numbers, compared as numbers: the shorter first, then bytewise.
bool numeric_text_less(std::string_view a, std::string_view b);

}  // namespace venlox::import
