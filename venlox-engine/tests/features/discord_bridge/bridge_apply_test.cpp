// The apply's work against the group, one step at a time through a stand-in for the group's
// channel calls and the bot's App approval that keeps the group's layout as the service would:
// what it creates and in which order, what a failing category or channel leaves, how the bridge
// bot's grants are extended (and not asked again when nothing is new), and that a second apply
// with the same choice finds everything in place. Then the session's deletion.
#include <gtest/gtest.h>

#include "../../support/logged_state_fixture.hpp"
#include "bridge_fixture.hpp"
#include "venlox/engine/discord_bridge/bridge_commands.hpp"

namespace venlox::engine::discord_bridge {
namespace {

using namespace fixtures;

class GroupSteps final : public BridgeApplySteps {
 public:
  explicit GroupSteps(groups::GroupWithChannels group) : group(std::move(group)) {}

  boost::asio::awaitable<core::CoreResult<std::string>> create_category(std::string name) override {
    calls.push_back("category " + name);
    if (failing_categories.contains(name)) {
      co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::GroupAdminOnly, "no categories today"));
    }
    const std::string id = "new-cat-" + std::to_string(group.categories.size());
    group.categories.push_back(group_category(id, name));
    co_return id;
  }
  boost::asio::awaitable<core::CoreResult<std::string>> create_channel(std::string name,
                                                                       std::optional<std::string> description,
                                                                       std::optional<std::string> category_id) override {
    calls.push_back("channel " + name + " in " + category_id.value_or("(none)"));
    if (failing_channels.contains(name)) co_return std::unexpected(core::CoreError::message("the service said no"));
    const std::string id = "new-ch-" + std::to_string(group.channels.size());
    auto channel = group_channel(id, name, "text", category_id);
    channel.description = std::move(description);
    group.channels.push_back(std::move(channel));
    co_return id;
  }
  boost::asio::awaitable<core::CoreResult<std::optional<bots::ApprovedApp>>> find_bot_app(
      std::string bot_user_id) override {
    calls.push_back("find " + bot_user_id);
    if (bot_user_id != "bot1") {
      co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::BotGone, "no bot with that id in this group"));
    }
    co_return app;
  }
  boost::asio::awaitable<core::CoreResult<void>> approve_app(bots::ApproveBotAppInput input) override {
    calls.push_back("approve");
    approvals.push_back(input);
    if (refuse_approval) co_return std::unexpected(core::CoreError::message("app_approval_stale: look again"));
    app->grants = input.grants;
    co_return core::CoreResult<void>{};
  }

  groups::GroupWithChannels group;
  std::optional<bots::ApprovedApp> app = bots::ApprovedApp{
      .seq = 3, .development = false, .app_hash = "apphash", .developer_key = std::nullopt,
      .manifest_hash = "manifesthash", .manifest = {},
      .grants = app_manifest::AdminGrants{.channels = {{"setup", "setup"}}, .history = 0, .events = {}, .actions = {}, .egress = {}},
      .source = std::nullopt, .auto_update = true, .approver_user_id = "alice", .issued_at = 1};
  std::set<std::string> failing_categories;
  std::set<std::string> failing_channels;
  bool refuse_approval = false;
  std::vector<std::string> calls;
  std::vector<bots::ApproveBotAppInput> approvals;
};

class DiscordBridgeApplyMapping : public testing::LoggedStateTest {
 protected:
  DiscordBridgeApplyResult apply(GroupSteps& steps, std::vector<std::string> requested, std::string bot = "bot1") {
    BridgeContext context{.user_id = "alice", .group = steps.group, .session = linked_session("v", std::move(bot))};
    return run(apply_bridge_mapping(steps, context, *server_.server, requested));
  }
  static std::vector<std::string> failure_texts(const DiscordBridgeApplyResult& result) {
    std::vector<std::string> out;
    for (const auto& f : result.failures) out.push_back(f.kind + "|" + f.name + "|" + f.error);
    return out;
  }
  RelayPreviewResult server_ = fixture_preview();
};

TEST_F(DiscordBridgeApplyMapping, MissingCategoriesAndChannelsAreCreatedInPlanOrderAndASecondApplyFindsThem) {
  GroupSteps steps(group_layout({group_category("c1", "Info")}, {group_channel("t1", "general", "text", "c1")}));
  // Voice, stage and forum ids, an id of no channel and a repeat change nothing.
  const std::vector<std::string> asked = {"912", "921", "911", "930", "931", "932", "999", "912"};
  const auto first = apply(steps, asked);
  EXPECT_EQ(first.categories_created, 1u);
  EXPECT_EQ(first.channels_created, 2u);
  EXPECT_TRUE(first.failures.empty()) << failure_texts(first).front();
  EXPECT_EQ(steps.calls.back(), "approve");
  // News goes into the existing Info, alerts into the Ops made for it; general exists.
  std::vector<std::string> made;
  for (const auto& call : steps.calls)
    if (call.starts_with("category") || call.starts_with("channel")) made.push_back(call);
  std::vector<std::string> expected_made;
  // Each selected channel, in the plan's order, onto the channel the stand-in holds by that name
  // (general existing, the others as it answered their creation).
  std::vector<DiscordChannelMapping> expected_mapped;
  const auto id_named = [&](const std::string& name) {
    for (const auto& channel : steps.group.channels)
      if (channel.name == name) return channel.id;
    return std::string();
  };
  for (const auto& planned : plan_bridge_import(*server_.server, group_layout({group_category("c1", "Info")}, {})).channels) {
    if (planned.source_id == "912") expected_made.push_back("channel news in c1");
    if (planned.source_id == "921") {
      expected_made.push_back("category Ops");
      expected_made.push_back("channel alerts in new-cat-1");
    }
    if (planned.source_id == "911" || planned.source_id == "912" || planned.source_id == "921") {
      expected_mapped.push_back(DiscordChannelMapping{
          .discord_channel_id = planned.source_id, .venlox_channel_id = id_named(planned.name), .name = planned.name});
    }
  }
  EXPECT_EQ(made, expected_made) << "one at a time, in the plan's order";
  EXPECT_EQ(id_named("general"), "t1");
  EXPECT_EQ(first.mapped, expected_mapped);
  ASSERT_EQ(steps.approvals.size(), 1u);
  const auto& approval = steps.approvals.front();
  EXPECT_EQ(approval.appHash, "apphash");
  EXPECT_EQ(approval.manifestHash, "manifesthash");
  EXPECT_TRUE(approval.autoUpdate) << "the approval's own values, only the channels extended";
  ASSERT_EQ(approval.grants.channels.size(), 4u);
  EXPECT_EQ(approval.grants.channels.front().id, "setup") << "the grants it had come first";

  steps.calls.clear();
  const auto second = apply(steps, asked);
  EXPECT_EQ(second.categories_created, 0u);
  EXPECT_EQ(second.channels_created, 0u);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"find bot1"})) << "nothing made and no approval asked";
  EXPECT_EQ(steps.approvals.size(), 1u);
  ASSERT_EQ(second.mapped.size(), first.mapped.size());
  for (std::size_t i = 0; i < first.mapped.size(); ++i) EXPECT_EQ(second.mapped[i], first.mapped[i]);
}

TEST_F(DiscordBridgeApplyMapping, AFailingCategorySkipsEachOfItsChannelsWithAFailureApiece) {
  GroupSteps steps(group_layout({}, {}));
  steps.failing_categories = {"Ops"};
  steps.failing_channels = {"staff"};
  const auto result = apply(steps, {"911", "921", "922", "933"});
  const std::string refused = "core_error:group_admin_only: no categories today";
  std::vector<std::string> failures = failure_texts(result);
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"category|Ops|" + refused, "category|Ops|" + refused,
                                                "channel|staff|the service said no"}));
  EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "category Ops"), 2) << "a later channel tries again";
  EXPECT_EQ(result.categories_created, 1u) << "Info";
  EXPECT_EQ(result.channels_created, 1u) << "general";
  ASSERT_EQ(result.mapped.size(), 1u);
  EXPECT_EQ(result.mapped.front().discord_channel_id, "911");
  EXPECT_EQ(result.mapped.front().name, "general");
}

TEST_F(DiscordBridgeApplyMapping, NewChannelsGoToTheLastCategoryOfTheirNameAndACaseDifferenceIsANewChannel) {
  GroupSteps steps(group_layout({group_category("c1", "Info"), group_category("c2", "Info")},
                                {group_channel("t1", "General", "text", "c1"), group_channel("t2", "news", "text")}));
  const auto result = apply(steps, {"911", "912"});
  EXPECT_EQ(result.categories_created, 0u);
  EXPECT_EQ(result.channels_created, 2u);
  std::vector<std::string> made(steps.calls.begin(), steps.calls.end() - 2);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"channel general in c2", "channel news in c2"}));
  EXPECT_EQ(steps.group.channels[2].description, "Say hello") << "the Discord topic becomes the description";
}

TEST_F(DiscordBridgeApplyMapping, AGrantThatCannotBeGivenIsOneFailureAndNeverStopsTheMapping) {
  struct Case {
    const char* what;
    std::string bot;
    bool without_app;
    bool refuse;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a bot without App", "bot1", true, false,
       "grant|discord-bridge|core_error:discord_bridge_no_bot: This group has no Discord bridge bot"},
      {"a bot the group no longer has", "bot9", false, false,
       "grant|discord-bridge|core_error:bot_gone: no bot with that id in this group"},
      {"an approval refused", "bot1", false, true, "grant|discord-bridge|app_approval_stale: look again"},
  };
  for (const auto& c : cases) {
    GroupSteps steps(group_layout({}, {group_channel("s1", "staff", "text")}));
    if (c.without_app) steps.app.reset();
    steps.refuse_approval = c.refuse;
    const auto result = apply(steps, {"933"}, c.bot);
    EXPECT_EQ(failure_texts(result), (std::vector<std::string>{c.failure})) << c.what;
    ASSERT_EQ(result.mapped.size(), 1u) << c.what;
    EXPECT_EQ(result.mapped.front().venlox_channel_id, "s1") << c.what;
  }
}

TEST_F(DiscordBridgeApplyMapping, AMappedChannelTheBotIsGrantedAlreadyAsksForNoApproval) {
  GroupSteps steps(group_layout({}, {group_channel("s1", "staff", "text")}));
  steps.app->grants.channels = {{"s1", "staff"}};
  const auto result = apply(steps, {"933"});
  EXPECT_TRUE(result.failures.empty());
  EXPECT_TRUE(steps.approvals.empty());
  const auto nothing = apply(steps, {});
  EXPECT_TRUE(nothing.mapped.empty());
  EXPECT_EQ(nothing.channels_created, 0u);
}

class DiscordBridgeSessionDeletion : public testing::LoggedStateTest {};

TEST_F(DiscordBridgeSessionDeletion, ResetForgetsTheSessionAndNeedsOnlyAnOpenDatabase) {
  auto closed = run(discord_bridge_reset(state_, "g1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(core::core_error_to_string(closed.error()), "core_error:not_signed_in: Not signed in");
  open_database();
  EXPECT_TRUE(run(discord_bridge_reset(state_, "g1"))) << "no session is no error";
  StoredSession kept{.verifier = core::SecretText(std::string_view("v")), .channel_id = "c", .command_message_id = "m",
                     .bot_user_id = "b", .installation_id = std::nullopt, .link_id = std::nullopt,
                     .authorize_url = std::nullopt, .guild_name = std::nullopt, .configured = true,
                     .started_at = "2026-12-29T09:00:00+00:00"};
  ASSERT_TRUE(run(store_bridge_session(state_, "g1", kept.clone())));
  ASSERT_TRUE(run(store_bridge_session(state_, "g10", kept.clone())));
  ASSERT_TRUE(run(discord_bridge_reset(state_, "g1")));
  auto gone = run(load_bridge_session(state_, "g1"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto other = run(load_bridge_session(state_, "g10"));
  ASSERT_TRUE(other && *other) << "only that group's session";
}

TEST_F(DiscordBridgeSessionDeletion, ASessionReadBeforeARelayRequestIsStoredOnlyWhileItIsStillTheGroupsSetup) {
  open_database();
  struct Case {
    const char* meanwhile;
    bool stored;
  };
  const std::vector<Case> cases = {{"nothing", true}, {"reset", false}, {"begin", false}, {"relink", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(store_bridge_session(state_, "g1", linked_session("v", "bot1"))));
    auto loaded = run(load_bridge_session(state_, "g1"));
    ASSERT_TRUE(loaded && *loaded);
    StoredSession read = std::move(**loaded);
    read.guild_name = "Crew on Discord";
    read.configured = true;
    const std::string meanwhile = c.meanwhile;
    if (meanwhile == "reset") { ASSERT_TRUE(run(discord_bridge_reset(state_, "g1"))); }
    if (meanwhile == "begin" || meanwhile == "relink") {
      StoredSession newer = linked_session("w", "bot1");
      if (meanwhile == "begin") newer.started_at = "2026-12-29T10:00:00+00:00";
      else newer.link_id = "link2";
      ASSERT_TRUE(run(store_bridge_session(state_, "g1", std::move(newer))));
    }
    auto stored = run(store_bridge_session_if_current(state_, "g1", std::move(read)));
    ASSERT_TRUE(stored) << c.meanwhile << ": " << stored.error().display();
    EXPECT_EQ(*stored, c.stored) << c.meanwhile;
    auto now = run(load_bridge_session(state_, "g1"));
    ASSERT_TRUE(now) << c.meanwhile;
    if (meanwhile == "reset") {
      EXPECT_FALSE(*now) << "an unlinked setup is not brought back";
      continue;
    }
    ASSERT_TRUE(*now) << c.meanwhile;
    EXPECT_EQ((*now)->configured, c.stored) << c.meanwhile;
    EXPECT_EQ((*now)->guild_name.has_value(), c.stored) << c.meanwhile;
    EXPECT_EQ((*now)->verifier.view(), c.stored ? "v" : "w") << c.meanwhile;
  }
}

}  // namespace
}  // namespace venlox::engine::discord_bridge
