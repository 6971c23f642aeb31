#pragma once
// What the bridge makes of a linked Discord server against the group, shared by the preview
// and the apply so the two agree: the import plan of the server against the group's present
// layout, the working maps (which Discord channels can be forwarded, the group's text channels
// by (category, name), the group's categories by name), the preview's answer, the history
// choice in the interface's form and the relay's, and the apply's input. Pure: nothing here
// reads or writes outside its arguments.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::discord_bridge {

// The history choice as the interface sends and reads it: {"mode": "all"},
// {"mode": "since", "sinceMs": n} or {"mode": "none"}.
struct DiscordBackfill {
  BackfillMode mode = BackfillMode::all;
  std::optional<std::int64_t> since_ms;  // present exactly for "since"
  friend bool operator==(const DiscordBackfill&, const DiscordBackfill&) = default;
};

const api::WireRecord<DiscordBackfill>& wire_record(std::type_identity<DiscordBackfill>);

// The one place where the two forms meet: the same variant, "sinceMs" <-> "since_ms", the value
// unchanged (negative ones too).
DiscordBackfillWire backfill_to_wire(const DiscordBackfill& backfill);
DiscordBackfill backfill_from_wire(const DiscordBackfillWire& wire);
// {"mode":"all"}, {"mode":"since","since_ms":n}, {"mode":"none"}: only the variant's own keys.
api::ordered_json backfill_wire_json(const DiscordBackfillWire& wire);
// The interface's form, with "sinceMs" for "since".
api::ordered_json backfill_json(const DiscordBackfill& backfill);

// The argument "input" of the apply: the Discord ids to forward (a repeat counts once) and the
// history choice. Other keys are ignored; a missing or repeated key is the reader's error.
struct DiscordBridgeApplyInput {
  std::vector<std::string> channels;
  DiscordBackfill backfill;
};

const api::WireRecord<DiscordBridgeApplyInput>& wire_record(std::type_identity<DiscordBridgeApplyInput>);
// The input from a parsed value, or the reader's message.
std::expected<DiscordBridgeApplyInput, std::string> read_discord_bridge_apply_input(const api::JsonValue& value);

// (category name or none, channel name), compared by exact bytes.
using ChannelKey = std::pair<std::optional<std::string>, std::string>;

// The Discord ids of the server's text and announcement channels.
std::set<std::string> forwardable_channel_ids(const import::ParsedExport& server);
// The group's text channels by key, the first in record order winning; a channel whose category
// id is none of the group's categories counts as without a category.
std::map<ChannelKey, std::string> existing_text_channels(const groups::GroupWithChannels& group);
// The group's categories by name, the last in record order winning.
std::map<std::string, std::string> category_ids_by_name(const groups::GroupWithChannels& group);

// The import plan of the server against the group's present layout: every category name, every
// channel of every kind with its category's name, archived channels left out.
import::ImportPlan plan_bridge_import(const import::ParsedExport& server, const groups::GroupWithChannels& group);

// {"status":"pending","guild":null,"channels":[],"backfill":null}
api::ordered_json pending_bridge_preview();
// The preview of a read server: its forwardable channels in plan order, each with the group
// text channel it would go to and whether it is proposed (with a relay configuration, whether
// the relay forwards it; without, unless it is private on Discord), the relay's status and its
// history choice. The relay result must hold a server.
api::ordered_json bridge_preview_json(const RelayPreviewResult& relay, const groups::GroupWithChannels& group);

// The planned channels the apply works on: text ones, in plan order, whose id was asked for and
// can be forwarded. Ids that match none are ignored.
std::vector<import::PlannedChannel> selected_bridge_channels(const import::ImportPlan& plan,
                                                             const std::set<std::string>& forwardable,
                                                             const std::vector<std::string>& requested);

struct DiscordChannelMapping {
  std::string discord_channel_id;
  std::string venlox_channel_id;
  std::string name;
  friend bool operator==(const DiscordChannelMapping&, const DiscordChannelMapping&) = default;
};

struct DiscordBridgeFailure {
  std::string kind;  // "category", "channel" or "grant"
  std::string name;
  std::string error;  // the failing step's interface text
  friend bool operator==(const DiscordBridgeFailure&, const DiscordBridgeFailure&) = default;
};

struct DiscordBridgeApplyResult {
  std::uint32_t categories_created = 0;
  std::uint32_t channels_created = 0;
  std::vector<DiscordChannelMapping> mapped;
  std::vector<DiscordBridgeFailure> failures;
};

// {"categoriesCreated","channelsCreated","mapped":[{"discordChannelId","venloxChannelId","name"}],
//  "failures":[{"kind","name","error"}]}
api::ordered_json apply_result_json(const DiscordBridgeApplyResult& result);

// The body of the relay's configuration request, keys in this order: "backfill" (the relay's
// form), "channels" [{"discord_channel_id","venlox_channel_id"}], "installation_id", "verifier".
api::ordered_json relay_config_body(const std::vector<DiscordChannelMapping>& mapped, const DiscordBackfill& backfill,
                                    const StoredSession& session);

}  // namespace venlox::engine::discord_bridge
