/*
 * Turns the Discord channels an admin picked into group channels and tells the relay which pairs
 * to forward. discord_bridge_apply loads the linked server, lets apply_bridge_mapping create what
 * is missing and extend the bot's grants, posts the resulting pairs to the relay, then stores the
 * session. That order matters: the relay's body carries ids that exist only once the channels do,
 * and the session is marked configured only after the relay accepted. A category, channel or grant
 * that fails is collected in the result and the run goes on, while a failed load, relay call or
 * store ends the whole call with an error.
 */
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/bots/apps.hpp"
#include "venlox/engine/discord_bridge/bridge_commands.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/groups/channels.hpp"

namespace venlox::engine::discord_bridge {

namespace asio = boost::asio;

namespace {

// Carries the steps out on the real group. The apply logic knows only the BridgeApplySteps
// interface, so it can run over another implementation. The group and user ids are copied into
// each call, because one object serves many steps; the arguments are moved on.
class DeviceApplySteps final : public BridgeApplySteps {
 public:
  DeviceApplySteps(std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id)
      : state_(std::move(state)), group_id_(std::move(group_id)), user_id_(std::move(user_id)) {}

  asio::awaitable<core::CoreResult<std::string>> create_category(std::string name) override {
    auto create_call = groups::create_channel_category(state_, group_id_, std::move(name), user_id_);
    auto created = co_await std::move(create_call);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::move(created->id);
  }
  // The type is fixed to kDefaultChannelType, the same type existing_text_channels looks for. With
  // another type here, a later apply would not find the channel and would create it again.
  asio::awaitable<core::CoreResult<std::string>> create_channel(std::string name,
                                                                std::optional<std::string> description,
                                                                std::optional<std::string> category_id) override {
    auto create_call = groups::create_channel(state_, group_id_, std::move(name), std::move(description),
                                              std::string(groups::kDefaultChannelType), user_id_,
                                              std::move(category_id));
    auto created = co_await std::move(create_call);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::move(created->id);
  }
  // A successful result may still hold nullopt: the read worked, but the bot has no approved app.
  // Callers have to check both layers.
  asio::awaitable<core::CoreResult<std::optional<bots::ApprovedApp>>> find_bot_app(std::string bot_user_id) override {
    auto read_call = bots::load_app_state(state_, group_id_, std::move(bot_user_id));
    auto read = co_await std::move(read_call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->view.approved);
  }
  // What the approval returns is dropped; the caller learns success or the error.
  asio::awaitable<core::CoreResult<void>> approve_app(bots::ApproveBotAppInput input) override {
    auto approve_call = bots::approve_app(state_, std::move(input));
    auto approved = co_await std::move(approve_call);
    if (!approved) co_return std::unexpected(std::move(approved.error()));
    co_return core::CoreResult<void>{};
  }

 private:
  std::shared_ptr<core::AppState> state_;
  std::string group_id_;
  std::string user_id_;
};

// The error is rendered to text here, so the result can go straight into JSON. The kinds in use
// are "category", "channel" and "grant".
DiscordBridgeFailure failure_of(std::string_view kind, std::string name, const core::CoreError& error) {
  return DiscordBridgeFailure{.kind = std::string(kind), .name = std::move(name), .error = core::core_error_to_string(error)};
}

// The bridge bot may read every mapped channel: its current grants, with each mapped channel it
// lacks appended; a new approval only when something was appended.
asio::awaitable<std::optional<DiscordBridgeFailure>> grant_mapped_channels(BridgeApplySteps& steps,
                                                                          const std::string& group_id,
                                                                          const std::string& bot_user_id,
                                                                          const std::vector<DiscordChannelMapping>& mapped) {
  // Two different failures end up as a "grant" entry: the lookup itself going wrong, and a lookup
  // that finds no approved app to extend.
  auto find_call = steps.find_bot_app(bot_user_id);
  auto found = co_await std::move(find_call);
  if (!found) co_return failure_of("grant", std::string(kBridgeAppName), found.error());
  if (!*found) {
    co_return failure_of("grant", std::string(kBridgeAppName),
                         core::CoreError::user(core::CoreErrorCode::DiscordBridgeNoBot));
  }
  const bots::ApprovedApp& app = **found;
  // A copy, so channels are appended to it while the approval that was read stays unchanged.
  app_manifest::AdminGrants grants = app.grants;
  bool extended = false;
  for (const auto& entry : mapped) {
    // The growing list is searched, not the original one, so a channel mapped twice is appended
    // once: grants {A} with mapped A, B, B become {A, B}.
    const bool granted = std::any_of(grants.channels.begin(), grants.channels.end(),
                                     [&](const app_manifest::ChannelGrant& g) { return g.id == entry.venlox_channel_id; });
    if (granted) continue;
    grants.channels.push_back(app_manifest::ChannelGrant{.id = entry.venlox_channel_id, .name = entry.name});
    extended = true;
  }
  if (!extended) co_return std::nullopt;
  // A new approval states the whole app again, so everything but the channel grants is carried
  // over from the approval just read. A field left out here would not keep its current value.
  bots::ApproveBotAppInput input{.groupId = group_id,
                                 .botUserId = bot_user_id,
                                 .development = app.development,
                                 .appHash = app.app_hash,
                                 .developerKey = app.developer_key,
                                 .manifestHash = app.manifest_hash,
                                 .grants = std::move(grants),
                                 .autoUpdate = app.auto_update};
  auto approve_call = steps.approve_app(std::move(input));
  if (auto approved = co_await std::move(approve_call); !approved) {
    co_return failure_of("grant", std::string(kBridgeAppName), approved.error());
  }
  co_return std::nullopt;
}

}  // namespace

// Hands out the interface alone, which keeps the class private to this file.
std::unique_ptr<BridgeApplySteps> device_apply_steps(std::shared_ptr<core::AppState> state, std::string group_id,
                                                     std::string user_id) {
  return std::make_unique<DeviceApplySteps>(std::move(state), std::move(group_id), std::move(user_id));
}

// Works in two passes over the same selection: the first creates what the group lacks, the second
// pairs each Discord channel with its group channel, old or new. One failure costs the channel
// concerned, not the run. The parameters are references held across suspensions, so the caller
// must keep them alive until the result arrives.
asio::awaitable<DiscordBridgeApplyResult> apply_bridge_mapping(BridgeApplySteps& steps, const BridgeContext& context,
                                                               const import::ParsedExport& server,
                                                               const std::vector<std::string>& requested) {
  const import::ImportPlan plan = plan_bridge_import(server, context.group);
  const auto selected = selected_bridge_channels(plan, forwardable_channel_ids(server), requested);
  // Both maps are working copies of the group as loaded. Each creation is written back into them,
  // so later channels see it without the group being read again.
  auto existing = existing_text_channels(context.group);
  auto categories = category_ids_by_name(context.group);
  DiscordBridgeApplyResult result;
  for (const auto& channel : selected) {
    const ChannelKey key{channel.category, channel.name};
    // Nothing to create, but the second pass still maps it. This is what makes a repeated apply
    // add no second channel.
    if (existing.contains(key)) continue;
    std::optional<std::string> category_id;
    if (channel.category) {
      // Two selected channels in a new category "News" create it once: the first finds no entry
      // and creates it, the second takes the id stored below. The counters then read one category
      // and two channels.
      if (const auto known = categories.find(*channel.category); known != categories.end()) {
        category_id = known->second;
      } else {
        auto category_call = steps.create_category(*channel.category);
        auto category = co_await std::move(category_call);
        if (!category) {
          result.failures.push_back(failure_of("category", *channel.category, category.error()));
          // The channel is skipped rather than created outside its category. Nothing is remembered
          // about the failure, so the next channel of that category tries to create it again.
          continue;
        }
        ++result.categories_created;
        // The id is copied into the map first and moved out on the next line; the other way round
        // the map would keep a moved-from string.
        categories.insert_or_assign(*channel.category, *category);
        category_id = std::move(*category);
      }
    }
    auto channel_call = steps.create_channel(channel.name, channel.description, std::move(category_id));
    auto created = co_await std::move(channel_call);
    if (!created) {
      result.failures.push_back(failure_of("channel", channel.name, created.error()));
      continue;
    }
    ++result.channels_created;
    existing.insert_or_assign(key, std::move(*created));
  }
  for (const auto& channel : selected) {
    const auto mapped = existing.find(ChannelKey{channel.category, channel.name});
    // A channel whose creation failed has no entry here and so is left out of the mapping sent to
    // the relay.
    if (mapped == existing.end()) continue;
    result.mapped.push_back(DiscordChannelMapping{
        .discord_channel_id = channel.source_id, .venlox_channel_id = mapped->second, .name = channel.name});
  }
  // Runs even when nothing was mapped, so a bot without an approved app is still reported. A
  // failed grant leaves the mapping as it is.
  auto grant_call = grant_mapped_channels(steps, context.group.group.id, context.session.bot_user_id, result.mapped);
  if (auto failed = co_await std::move(grant_call)) result.failures.push_back(std::move(*failed));
  co_return result;
}

asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_apply(std::shared_ptr<core::AppState> state,
                                                                          std::string group_id,
                                                                          DiscordBridgeApplyInput input) {
  auto linked_call = load_linked_server(state, group_id);
  auto linked = co_await std::move(linked_call);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  // Not const: the session inside is updated and moved out at the end. Its link id is known to be
  // present, because load_linked_server cannot succeed without one.
  BridgeContext& context = linked->context;
  const RelayPreviewResult& relay = linked->relay;
  // Nothing is created for a server Discord has not described yet.
  if (!relay.server) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::DiscordLinkNotFound));
  auto steps = device_apply_steps(state, group_id, context.user_id);
  auto mapping_call = apply_bridge_mapping(*steps, context, *relay.server, input.channels);
  DiscordBridgeApplyResult result = co_await std::move(mapping_call);
  // What was created stays whatever the relay answers; the next apply finds it existing.
  auto config_call = discord_relay_post(state, fmt::format("/v1/links/{}/config", context.session.link_id.value_or("")),
                                        relay_config_body(result.mapped, input.backfill, context.session));
  if (auto configured = co_await std::move(config_call); !configured) {
    co_return std::unexpected(std::move(configured.error()));
  }
  // Set only now, so a refusal by the relay leaves the stored session as it was.
  context.session.configured = true;
  context.session.guild_name = relay.server->name;
  // An unlink or a reset while the relay was asked is never undone by this write.
  auto store_call = store_bridge_session_if_current(state, group_id, std::move(context.session));
  auto stored = co_await std::move(store_call);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A false value means the session was not written because it is no longer the current one. That
  // is logged, not returned as an error, since the channels and the relay's configuration are
  // already in place.
  if (!*stored) core::diag_logf("[discord_bridge] {}: the setup changed during the apply; it is kept as it is", group_id);
  core::diag_logf("[discord_bridge] {}: {} channels forwarded, +{} categories, +{} channels, {} failures", group_id,
                  result.mapped.size(), result.categories_created, result.channels_created, result.failures.size());
  co_return apply_result_json(result);
}

}  // namespace venlox::engine::discord_bridge
