// Normalising, narrowing and intersecting grants.
#include "venlox/app_manifest/grants.hpp"

#include <algorithm>
#include <iterator>

namespace venlox::app_manifest {
namespace {

// set_intersection needs both inputs sorted alike, which std::set gives. Results come in ascending
// order, so the hint at the end fits each insertion.
template <class T>
std::set<T> intersection(const std::set<T>& a, const std::set<T>& b) {
  std::set<T> out;
  std::ranges::set_intersection(a, b, std::inserter(out, out.end()));
  return out;
}

}  // namespace

AdminGrants normalize_grants(AdminGrants grants) {
  auto& channels = grants.channels;
  std::ranges::stable_sort(channels, [](const ChannelGrant& a, const ChannelGrant& b) {
    return a.id != b.id ? a.id < b.id : a.name < b.name;
  });
  // unique merges neighbours only, so the sort by id must come first. The sort by name decides
  // which one stays: of (7, "b") and (7, "a") the grant named "a" is kept.
  const auto repeats = std::ranges::unique(channels, [](const ChannelGrant& kept, const ChannelGrant& next) {
    return kept.id == next.id;
  });
  channels.erase(repeats.begin(), repeats.end());
  // Only after sorting and merging: two ids whose names differ by the '#' both stay.
  for (auto& channel : channels) {
    // Removes a single '#', so "##x" becomes "#x".
    if (channel.name.starts_with('#')) channel.name.erase(0, 1);
  }
  return grants;
}

// Each part can only shrink: with 30 days granted and 7 in the manifest, history is 7. Channels
// keep their list order and repeated ids, since nothing is normalised here.
AdminGrants narrow_grants_to_manifest(const AdminGrants& grants, const Manifest& manifest) {
  AdminGrants out;
  std::ranges::copy(channels_in_scope(manifest, grants.channels), std::back_inserter(out.channels));
  out.events = intersection(grants.events, manifest.read.events);
  out.actions = intersection(grants.actions, manifest.actions);
  out.egress = intersection(grants.egress, manifest.egress);
  out.history = std::min(grants.history, manifest.read.history);
  return out;
}

AppScope effective_app_scope(const Manifest& manifest, const AdminGrants& grants) {
  AppScope scope;
  // In list order, so that a later grant of the same id overwrites an earlier one.
  for (const ChannelGrant& channel : channels_in_scope(manifest, grants.channels))
    scope.channels.insert_or_assign(channel.id, channel.name);
  // Triggers and the quota come from the manifest alone, because AdminGrants has no field for
  // them.
  scope.triggers = manifest.triggers;
  scope.events = intersection(manifest.read.events, grants.events);
  scope.actions = intersection(manifest.actions, grants.actions);
  scope.egress = intersection(manifest.egress, grants.egress);
  scope.quota = manifest.state.quota;
  scope.history = std::min(manifest.read.history, grants.history);
  return scope;
}

// Works on its own copy of the list and keeps the order of the grants that remain.
std::vector<ChannelGrant> retain_grants_in_scope(std::vector<ChannelGrant> grants, const Manifest& manifest) {
  std::erase_if(grants, [&manifest](const ChannelGrant& grant) {
    return !channel_patterns_match(manifest.read.channels, grant.name);
  });
  return grants;
}

// Proposes everything the manifest asks for, limited to the channels given. Names are lower-cased
// before normalize_grants, which picks between equal ids by name.
AdminGrants suggest_grants_for_manifest(const Manifest& manifest, std::span<const ChannelGrant> channels) {
  AdminGrants out;
  for (const ChannelGrant& channel : channels_in_scope(manifest, channels)) {
    out.channels.push_back(ChannelGrant{.id = channel.id, .name = lower_full(channel.name)});
  }
  out.history = manifest.read.history;
  out.events = manifest.read.events;
  out.actions = manifest.actions;
  out.egress = manifest.egress;
  return normalize_grants(std::move(out));
}

}  // namespace venlox::app_manifest
