#pragma once
// What the plan says of an export's history and permissions, and the order it lists
// channels in.
#include <cstdint>
#include <span>
#include <vector>

#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

// One pass over the messages, one file-status query per local attachment (no file is read and
// no archive entry opened). A message with a kind counts only as a system message, or as
// undecryptable when the kind is "m.room.encrypted". Sums that a source could push past 2^64
// stop at the largest value instead of wrapping.
HistorySummary summarize_history(std::span<const ExportMessage> messages);

struct PermissionList {
  std::vector<Permission> permissions;  // in table order, each at most once
  std::uint32_t other_bits = 0;         // set bits no table row covers
  friend bool operator==(const PermissionList&, const PermissionList&) = default;
};
PermissionList permission_list(std::uint64_t discord_bits);

// Whether channel `a` is listed before `b`: by the index of its category among the planned
// categories (none or an unplanned one first), text-like before voice and stage, position
// (absent last), then source id as a decimal number.
bool channel_plan_order(std::span<const PlannedCategory> categories, const ExportChannel& a, const ExportChannel& b);

// u64 addition that stops at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace venlox::import
