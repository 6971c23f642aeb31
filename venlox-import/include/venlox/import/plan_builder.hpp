#pragma once
// The import plan of one export into a group, computed from the export and what the group
// already holds, without changing anything: the only outside look is whether local
// attachments and emoji images exist as regular files. The same export and target give the
// same plan.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

// What the target group already holds; every comparison with it ignores case.
struct ImportTargetState {
  std::vector<std::string> existing_categories;
  // (channel name, its category's name or none)
  std::vector<std::pair<std::string, std::optional<std::string>>> existing_channels;
  std::vector<std::string> existing_emoji;  // shortcodes in use
  // A source emoji id and the shortcode of the emoji the group already has for it.
  std::map<std::string, std::string> known_emoji;
  bool include_archived = false;  // false: archived source channels are skipped
};

// Never fails: references that do not resolve become texts ("role <id>", "user <id>"), a
// channel without a planned category, a dropped group member, or an "orphan_thread".
ImportPlan build_import_plan(const ParsedExport& source, const ImportTargetState& target);

}  // namespace venlox::import
