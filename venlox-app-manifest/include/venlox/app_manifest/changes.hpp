#pragma once
// What a newly offered manifest asks for compared with the approved one, each difference marked
// when it gives the App more than before.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/app_manifest/manifest.hpp"

namespace venlox::app_manifest {

enum class ChangeField : std::uint8_t { trigger, channel, history, event, action, egress, state_quota, command, schedule };
enum class ChangeKind : std::uint8_t { added, removed, increased, decreased };

std::string_view change_field_name(ChangeField field);
std::string_view change_kind_name(ChangeKind kind);

struct ManifestChange {
  ChangeField field = ChangeField::trigger;
  ChangeKind kind = ChangeKind::added;
  std::string value;                    // the item, or the new number in decimal
  std::optional<std::string> previous;  // the old number, or a command's old mode
  std::optional<std::uint64_t> every_secs;
  std::optional<std::uint64_t> previous_every_secs;
  bool widening = false;
  friend bool operator==(const ManifestChange&, const ManifestChange&) = default;
};

// The differences in the order triggers, channels, history, events, actions, egress, quota,
// commands, schedules; added before removed within each.
std::vector<ManifestChange> diff_manifests(const Manifest& previous, const Manifest& next);

// Keys `field`, `kind`, `value`, `previous`, `every_secs`, `previous_every_secs`, `widening`,
// the absent ones left out.
api::ordered_json manifest_change_json(const ManifestChange& change);

}  // namespace venlox::app_manifest
