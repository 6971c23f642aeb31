#pragma once
// Grants in their one signed form, cut down to a manifest, and the scope an approved App
// really has: what both the manifest asks for and the admin granted.
#include <cstdint>
#include <map>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "venlox/app_manifest/manifest.hpp"

namespace venlox::app_manifest {

struct AppScope {
  std::set<TriggerKind> triggers;
  std::map<std::string, std::string> channels;  // channel id to name, by id in byte order
  std::set<EventKind> events;
  std::set<ActionKind> actions;
  std::set<std::string> egress;
  std::uint64_t quota = 0;
  std::uint32_t history = 0;
  friend bool operator==(const AppScope&, const AppScope&) = default;
};

// Channels sorted by id then name, one entry per id (the smallest name), each name without one
// leading '#'; everything else unchanged.
AdminGrants normalize_grants(AdminGrants grants);
// The grants cut to what the manifest asks for (channels it names, in order, repeats kept).
AdminGrants narrow_grants_to_manifest(const AdminGrants& grants, const Manifest& manifest);
// The intersection of manifest and grants; of several grants of one channel id the last names it.
AppScope effective_app_scope(const Manifest& manifest, const AdminGrants& grants);

// The grants whose channel name lies in the manifest's read scope, in their order, kept in
// the list's own storage: the group's text channels an App may read.
std::vector<ChannelGrant> retain_grants_in_scope(std::vector<ChannelGrant> grants, const Manifest& manifest);
// What an admin would grant to give the manifest all it asks for in a group with these
// channels: the channels in its read scope (names lower-cased), its history, events, actions
// and egress, in normal form.
AdminGrants suggest_grants_for_manifest(const Manifest& manifest, std::span<const ChannelGrant> channels);

}  // namespace venlox::app_manifest
