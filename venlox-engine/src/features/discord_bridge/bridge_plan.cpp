/*
 * Decides which Discord channels the bridge can carry and which group channel each one belongs to,
 * and builds the JSON for the interface and for the relay. Nothing here does I/O: the functions
 * work on a parsed server and a loaded group and return new values. Preview and apply share the
 * same plan, the same filter and the same key of category name and channel name, so a channel the
 * preview shows as mapped is the one an apply on the same group reuses. The interface's JSON uses
 * camelCase keys and the relay's snake_case, so the two forms are converted and never passed
 * through as they are.
 */
#include "venlox/engine/discord_bridge/bridge_plan.hpp"

#include <algorithm>

#include "venlox/engine/discord_bridge/setup_session.hpp"
#include "venlox/engine/groups/channels.hpp"
#include "venlox/import/plan_builder.hpp"

namespace venlox::engine::discord_bridge {

namespace {

using api::field;
using api::WireField;

// The interface spells the time "sinceMs"; the relay's record for the same choice spells it
// "since_ms".
constexpr WireField<DiscordBackfill> kInterfaceBackfillFields[] = {field<&DiscordBackfill::mode>("mode"),
                                                          field<&DiscordBackfill::since_ms>("sinceMs")};
constexpr api::WireRecord<DiscordBackfill> kInterfaceBackfillRecord{"internally tagged enum DiscordBackfill", kInterfaceBackfillFields};

constexpr WireField<DiscordBridgeApplyInput> kApplyInputFields[] = {
    field<&DiscordBridgeApplyInput::channels>("channels"), field<&DiscordBridgeApplyInput::backfill>("backfill")};
constexpr api::WireRecord<DiscordBridgeApplyInput> kApplyInputRecord{"struct DiscordBridgeApplyInput",
                                                                     kApplyInputFields};

// Gives nullopt both for a channel without a category and for an id that no category of the group
// has, so the latter is treated as uncategorized.
std::optional<std::string> category_name_of(const groups::GroupWithChannels& group,
                                            const std::optional<std::string>& category_id) {
  if (!category_id) return std::nullopt;
  for (const auto& category : group.categories) {
    if (category.id == *category_id) return category.name;
  }
  return std::nullopt;
}

// Has to build the key from the same parts as existing_text_channels does, or planned channels
// would no longer find their counterparts.
ChannelKey key_of(const import::PlannedChannel& channel) { return {channel.category, channel.name}; }

// The mode's name, and for "since" its time under `time_key` (the relay's and the
// interface's forms differ only there).
api::ordered_json backfill_object(BackfillMode mode, const std::optional<std::int64_t>& since_ms,
                                  std::string_view time_key) {
  api::ordered_json out = api::ordered_json::object();
  // The enum's value is the index into the name table, so the enumerators and the names must keep
  // the same order: with the names "all", "since", "none", since has to be 1.
  out["mode"] = std::string(wire_kind_names(std::type_identity<BackfillMode>{})[static_cast<std::size_t>(mode)]);
  // Both readers refuse "since" without a time, so the 0 stands in only for a value built some
  // other way.
  if (mode == BackfillMode::since) out[std::string(time_key)] = since_ms.value_or(0);
  return out;
}

// A planned channel the bridge can carry: one Discord lets it read, and no voice channel.
bool is_bridged(const import::PlannedChannel& planned, const std::set<std::string>& forwardable) {
  return !planned.is_voice && forwardable.contains(planned.source_id);
}

}  // namespace

const api::WireRecord<DiscordBackfill>& wire_record(std::type_identity<DiscordBackfill>) { return kInterfaceBackfillRecord; }
const api::WireRecord<DiscordBridgeApplyInput>& wire_record(std::type_identity<DiscordBridgeApplyInput>) {
  return kApplyInputRecord;
}

// A time left over from another mode is dropped, so the relay sees one exactly when the mode is
// "since".
DiscordBackfillWire backfill_to_wire(const DiscordBackfill& backfill) {
  return DiscordBackfillWire{.mode = backfill.mode,
                             .since_ms = backfill.mode == BackfillMode::since ? backfill.since_ms : std::nullopt};
}

// The reverse direction, with the same rule about the time.
DiscordBackfill backfill_from_wire(const DiscordBackfillWire& wire) {
  return DiscordBackfill{.mode = wire.mode, .since_ms = wire.mode == BackfillMode::since ? wire.since_ms : std::nullopt};
}

api::ordered_json backfill_wire_json(const DiscordBackfillWire& wire) {
  return backfill_object(wire.mode, wire.since_ms, "since_ms");
}

api::ordered_json backfill_json(const DiscordBackfill& backfill) {
  return backfill_object(backfill.mode, backfill.since_ms, "sinceMs");
}

// Checks what the flat field table cannot express. Mode "since" without "sinceMs" is refused with
// the missing-field message, while mode "all" with a "sinceMs" is accepted and the time cleared.
std::expected<DiscordBridgeApplyInput, std::string> read_discord_bridge_apply_input(const api::JsonValue& value) {
  auto input = api::read_wire<DiscordBridgeApplyInput>(value);
  if (!input) return std::unexpected(std::move(input.error().message));
  // A tagged record reads flat; only "since" carries a time, and it must.
  if (input->backfill.mode == BackfillMode::since && !input->backfill.since_ms) {
    return std::unexpected(std::string("missing field `sinceMs`"));
  }
  if (input->backfill.mode != BackfillMode::since) input->backfill.since_ms.reset();
  return std::move(*input);
}

// Voice channels, and any kind other than text and announcement, are left out, so neither the
// preview nor an apply offers them.
std::set<std::string> forwardable_channel_ids(const import::ParsedExport& server) {
  std::set<std::string> out;
  for (const auto& channel : server.channels) {
    const auto tag = channel.kind.tag;
    if (tag == import::ChannelKind::text || tag == import::ChannelKind::announcement) out.insert(channel.id);
  }
  return out;
}

// Channels of another type are passed over, so a voice channel with the same name does not count
// as a match. When two channels share category and name, try_emplace keeps the first one listed.
std::map<ChannelKey, std::string> existing_text_channels(const groups::GroupWithChannels& group) {
  std::map<ChannelKey, std::string> out;
  for (const auto& channel : group.channels) {
    if (channel.channel_type != groups::kDefaultChannelType) continue;
    out.try_emplace(ChannelKey{category_name_of(group, channel.category_id), channel.name}, channel.id);
  }
  return out;
}

// Here the later entry wins: of two categories with one name, new channels go into the one listed
// last.
std::map<std::string, std::string> category_ids_by_name(const groups::GroupWithChannels& group) {
  std::map<std::string, std::string> out;
  for (const auto& category : group.categories) out.insert_or_assign(category.name, category.id);
  return out;
}

import::ImportPlan plan_bridge_import(const import::ParsedExport& server, const groups::GroupWithChannels& group) {
  import::ImportTargetState target;
  // The planner is told the names the group already has. Channels of every type go in, unlike in
  // existing_text_channels.
  for (const auto& category : group.categories) target.existing_categories.push_back(category.name);
  for (const auto& channel : group.channels) {
    target.existing_channels.emplace_back(channel.name, category_name_of(group, channel.category_id));
  }
  // The bridge asks for a plan without archived channels.
  target.include_archived = false;
  return import::build_import_plan(server, target);
}

// Has the same four keys as the full preview, so the interface reads one shape whether or not the
// server is known yet.
api::ordered_json pending_bridge_preview() {
  api::ordered_json out = api::ordered_json::object();
  out["status"] = "pending";
  out["guild"] = nullptr;
  out["channels"] = api::ordered_json::array();
  out["backfill"] = nullptr;
  return out;
}

// Needs relay.server to be set, as it is read without a check; discord_bridge_preview returns the
// pending answer first when it is not.
api::ordered_json bridge_preview_json(const RelayPreviewResult& relay, const groups::GroupWithChannels& group) {
  const import::ParsedExport& server = *relay.server;
  const import::ImportPlan plan = plan_bridge_import(server, group);
  const std::set<std::string> forwardable = forwardable_channel_ids(server);
  const auto existing = existing_text_channels(group);
  // The outer optional keeps two cases apart: no configuration yet, and a configuration with no
  // channels. In the second case nothing is preselected.
  std::optional<std::set<std::string>> configured;
  if (relay.preview.config) {
    configured.emplace();
    for (const auto& channel : relay.preview.config->channels) configured->insert(channel.discord_channel_id);
  }
  api::ordered_json channels = api::ordered_json::array();
  for (const auto& planned : plan.channels) {
    if (!is_bridged(planned, forwardable)) continue;
    const auto mapped = existing.find(key_of(planned));
    api::ordered_json entry = api::ordered_json::object();
    entry["discordChannelId"] = planned.source_id;
    entry["name"] = planned.name;
    entry["category"] = api::text_or_null(planned.category);
    entry["privateOnDiscord"] = planned.is_private;
    // Null tells the interface that no group channel matches yet, so an apply would have to create
    // one.
    entry["venloxChannelId"] = mapped != existing.end() ? api::ordered_json(mapped->second) : api::ordered_json(nullptr);
    // A stored configuration decides alone. Without one, public channels start selected and
    // private ones do not, so forwarding a private channel takes a deliberate choice.
    entry["selected"] = configured ? configured->contains(planned.source_id) : !planned.is_private;
    channels.push_back(std::move(entry));
  }
  api::ordered_json guild = api::ordered_json::object();
  guild["id"] = server.source_id;
  guild["name"] = server.name;
  api::ordered_json out = api::ordered_json::object();
  out["status"] = relay.preview.status;
  out["guild"] = std::move(guild);
  out["channels"] = std::move(channels);
  const bool has_backfill = relay.preview.config && relay.preview.config->backfill;
  // The relay's form is turned into the interface's, which also renames "since_ms" to "sinceMs".
  out["backfill"] = has_backfill ? backfill_json(backfill_from_wire(*relay.preview.config->backfill))
                                 : api::ordered_json(nullptr);
  return out;
}

// The result follows the plan's order, not the request's. Repeated ids count once and ids that are
// not in the plan or cannot be bridged are ignored without an error: a request for 7, 7 and 99,
// where only 7 is planned, selects one channel.
std::vector<import::PlannedChannel> selected_bridge_channels(const import::ImportPlan& plan,
                                                             const std::set<std::string>& forwardable,
                                                             const std::vector<std::string>& requested) {
  const std::set<std::string> asked(requested.begin(), requested.end());
  std::vector<import::PlannedChannel> out;
  for (const auto& planned : plan.channels) {
    if (!is_bridged(planned, forwardable) || !asked.contains(planned.source_id)) continue;
    out.push_back(planned);
  }
  return out;
}

// Failures travel beside the mapped channels, so a partly successful apply is still a normal
// answer.
api::ordered_json apply_result_json(const DiscordBridgeApplyResult& result) {
  api::ordered_json mapped = api::ordered_json::array();
  for (const auto& entry : result.mapped) {
    api::ordered_json m = api::ordered_json::object();
    m["discordChannelId"] = entry.discord_channel_id;
    m["venloxChannelId"] = entry.venlox_channel_id;
    m["name"] = entry.name;
    mapped.push_back(std::move(m));
  }
  api::ordered_json failures = api::ordered_json::array();
  for (const auto& failure : result.failures) {
    api::ordered_json f = api::ordered_json::object();
    f["kind"] = failure.kind;
    f["name"] = failure.name;
    f["error"] = failure.error;
    failures.push_back(std::move(f));
  }
  api::ordered_json out = api::ordered_json::object();
  out["categoriesCreated"] = result.categories_created;
  out["channelsCreated"] = result.channels_created;
  out["mapped"] = std::move(mapped);
  out["failures"] = std::move(failures);
  return out;
}

// The body replaces nothing locally; it tells the relay the pairs by id, without the channel
// names. It also holds the session's credentials, so it must go to discord_relay_post, which wipes
// its texts.
api::ordered_json relay_config_body(const std::vector<DiscordChannelMapping>& mapped, const DiscordBackfill& backfill,
                                    const StoredSession& session) {
  api::ordered_json channels = api::ordered_json::array();
  for (const auto& entry : mapped) {
    api::ordered_json c = api::ordered_json::object();
    c["discord_channel_id"] = entry.discord_channel_id;
    c["venlox_channel_id"] = entry.venlox_channel_id;
    channels.push_back(std::move(c));
  }
  api::ordered_json out = api::ordered_json::object();
  out["backfill"] = backfill_wire_json(backfill_to_wire(backfill));
  out["channels"] = std::move(channels);
  // Moved, not copied: the verifier stays in one string, which the sender wipes.
  api::ordered_json credentials = relay_credentials_body(session);
  out["installation_id"] = std::move(credentials["installation_id"]);
  out["verifier"] = std::move(credentials["verifier"]);
  return out;
}

}  // namespace venlox::engine::discord_bridge
