#pragma once
// The App manifest (`venlox-app.json`) and the admin's grants as records, read strictly from
// JSON, and the comparisons of channel patterns with channel names.
#include <cstdint>
#include <expected>
#include <ranges>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::app_manifest {

// What wakes an App. The order is the ordinal, which orders the sets.
enum class TriggerKind : std::uint8_t { messages, mentions, commands, schedule, requests, webhook };
// What an App may do.
enum class ActionKind : std::uint8_t { post, reply, react, edit_own, delete_own, transfer_history };
// Which message events an App sees.
enum class EventKind : std::uint8_t { created, edited };

std::span<const std::string_view> wire_kind_names(std::type_identity<TriggerKind>);
std::span<const std::string_view> wire_kind_names(std::type_identity<ActionKind>);
std::span<const std::string_view> wire_kind_names(std::type_identity<EventKind>);

// A kind's JSON name.
std::string_view kind_name(TriggerKind kind);
std::string_view kind_name(ActionKind kind);
std::string_view kind_name(EventKind kind);

struct ReadScope {
  std::vector<std::string> channels;  // "#name" for one channel, "*" for any the admin picks
  std::uint32_t history = 0;          // days of earlier messages; 0: new ones only
  std::set<EventKind> events{EventKind::created};
  friend bool operator==(const ReadScope&, const ReadScope&) = default;
};

struct StateSpec {
  std::uint64_t quota = 0;  // bytes of its own data the App keeps
  friend bool operator==(const StateSpec&, const StateSpec&) = default;
};

struct CommandSpec {
  std::string name;
  std::string description;
  std::optional<std::string> arg_hint;
  bool request = false;  // a private request to the App rather than a command posted in the channel
  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

struct ScheduleSpec {
  std::string name;
  std::uint64_t every = 0;  // seconds between runs
  std::uint64_t offset = 0;
  friend bool operator==(const ScheduleSpec&, const ScheduleSpec&) = default;
};

struct Manifest {
  std::optional<std::string> schema;  // `$schema`, not interpreted
  std::string name;
  std::string version;
  std::string description;
  std::set<TriggerKind> triggers;
  ReadScope read;
  std::set<ActionKind> actions;
  StateSpec state;
  std::set<std::string> egress;
  std::vector<CommandSpec> commands;
  std::vector<ScheduleSpec> schedules;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ChannelGrant {
  std::string id;
  std::string name;
  friend bool operator==(const ChannelGrant&, const ChannelGrant&) = default;
};

// What an admin grants an App in one group; unlike a manifest's read scope, events default to
// none.
struct AdminGrants {
  std::vector<ChannelGrant> channels;
  std::uint32_t history = 0;
  std::set<EventKind> events;
  std::set<ActionKind> actions;
  std::set<std::string> egress;
  friend bool operator==(const AdminGrants&, const AdminGrants&) = default;
};

const api::WireRecord<ReadScope>& wire_record(std::type_identity<ReadScope>);
const api::WireRecord<StateSpec>& wire_record(std::type_identity<StateSpec>);
const api::WireRecord<CommandSpec>& wire_record(std::type_identity<CommandSpec>);
const api::WireRecord<ScheduleSpec>& wire_record(std::type_identity<ScheduleSpec>);
const api::WireRecord<Manifest>& wire_record(std::type_identity<Manifest>);
const api::WireRecord<ChannelGrant>& wire_record(std::type_identity<ChannelGrant>);
const api::WireRecord<AdminGrants>& wire_record(std::type_identity<AdminGrants>);

// A manifest document read by the record rules alone (no validation): the record, or the
// reader's message with its line and column.
std::expected<Manifest, api::JsonError> read_manifest_json(std::string_view document);
// Grants taken from an already parsed value (the message then carries no position).
std::expected<AdminGrants, api::JsonError> read_admin_grants(const api::ordered_json& value);

// The written form the interface gets: keys in declared order, with `$schema`, `commands`,
// `schedules`, `arg_hint` and `request` left out when they hold nothing.
api::ordered_json manifest_to_json(const Manifest& manifest);
api::ordered_json admin_grants_to_json(const AdminGrants& grants);

// Full Unicode lower-casing of the root locale (one character may become several).
std::string lower_full(std::string_view text);
// The comparable form of a channel name or pattern: one leading '#' dropped, then lower-cased;
// none when nothing is left or the rest holds white space or '*'.
std::optional<std::string> normalize_channel_name(std::string_view text);
// Whether a channel of this name lies inside a read scope's channel patterns.
bool channel_patterns_match(std::span<const std::string> patterns, std::string_view name);
// "*" stays; any other pattern becomes '#' and its lower-cased name (white space and '*' kept).
std::string channel_pattern_text(std::string_view pattern);
// The channels of `channels` that the manifest's read scope names, copied, in list order, one
// per step of the view (both arguments must outlive it).
inline auto channels_in_scope(const Manifest& manifest, std::span<const ChannelGrant> channels) {
  return channels | std::views::filter([&manifest](const ChannelGrant& channel) {
           return channel_patterns_match(manifest.read.channels, channel.name);
         }) |
         std::views::transform([](const ChannelGrant& channel) { return channel; });
}

}  // namespace venlox::app_manifest
