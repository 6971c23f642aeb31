#pragma once
// The Discord server the bridge tests plan against, in Discord's own JSON form as the relay
// hands it over, read by the importers' reader; and small group layouts to plan it onto.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "venlox/engine/discord_bridge/bridge_plan.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"
#include "venlox/import/discord_export.hpp"

namespace venlox::engine::discord_bridge::fixtures {

inline api::ordered_json guild_fixture_json() {
  std::ifstream in(VENLOX_DISCORD_GUILD_FIXTURE, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return api::ordered_json::parse(text.str());
}

// The relay's preview answer for the fixture's server, with a configuration when given.
inline RelayPreviewResult fixture_preview(std::optional<RelayConfig> config = std::nullopt) {
  const api::ordered_json fixture = guild_fixture_json();
  RelayPreview preview{.status = "authorized", .guild = fixture["guild"], .channels = fixture["channels"],
                       .config = std::move(config)};
  auto server = import::read_discord_api_snapshot(*preview.guild, *preview.channels);
  EXPECT_TRUE(server) << (server ? "" : server.error());
  return RelayPreviewResult{.preview = std::move(preview), .server = server ? std::optional(std::move(*server)) : std::nullopt};
}

// A setup whose link the relay knows as inst1/link1, begun by the bot `bot`.
inline StoredSession linked_session(std::string verifier, std::string bot) {
  return StoredSession{.verifier = core::SecretText::take(verifier),
                       .channel_id = "setup",
                       .command_message_id = "m1",
                       .bot_user_id = std::move(bot),
                       .installation_id = "inst1",
                       .link_id = "link1",
                       .authorize_url = std::nullopt,
                       .guild_name = std::nullopt,
                       .configured = false,
                       .started_at = "2026-12-29T09:00:00+00:00"};
}

inline core::ChannelWire group_channel(std::string id, std::string name, std::string type,
                                       std::optional<std::string> category = std::nullopt) {
  return core::ChannelWire{.id = std::move(id), .group_id = "g1", .name = std::move(name), .description = std::nullopt,
                           .channel_type = std::move(type), .category_id = std::move(category)};
}

inline core::ChannelCategoryWire group_category(std::string id, std::string name) {
  return core::ChannelCategoryWire{.id = std::move(id), .group_id = "g1", .name = std::move(name)};
}

inline groups::GroupWithChannels group_layout(std::vector<core::ChannelCategoryWire> categories,
                                              std::vector<core::ChannelWire> channels) {
  groups::GroupWithChannels out;
  out.group.id = "g1";
  out.group.name = "Crew";
  out.current_user_role = "admin";
  out.categories = std::move(categories);
  out.channels = std::move(channels);
  return out;
}

}  // namespace venlox::engine::discord_bridge::fixtures
