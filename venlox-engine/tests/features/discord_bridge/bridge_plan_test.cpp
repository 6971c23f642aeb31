// What the bridge proposes for a linked Discord server and what it sends the relay: which of
// the server's channels appear (text and announcement, never voice, stage or forum), which group
// channel each goes to (exact bytes of category and name; of two categories with one name the
// last, of two channels with one key the first), which are proposed with and without the
// relay's configuration, the history choice in both forms, and the apply's input.
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"

namespace venlox::engine::discord_bridge {
namespace {

using namespace fixtures;

// Collects one string field from each channel in the order the preview lists them, so a caller can
// check order as well as membership. get<std::string>() throws on null, so a key such as
// venloxChannelId, which may be null, is not one to pass here.
std::vector<std::string> ids_of(const api::ordered_json& preview, const char* key = "discordChannelId") {
  std::vector<std::string> out;
  for (const auto& channel : preview["channels"]) out.push_back(channel[key].get<std::string>());
  return out;
}

// Finds a channel by its Discord id and returns a pointer into the given preview, or nullptr when
// the preview does not list it. The preview must outlive the pointer, so callers keep it in a
// named variable.
const api::ordered_json* channel_of(const api::ordered_json& preview, std::string_view discord_id) {
  for (const auto& channel : preview["channels"])
    if (channel["discordChannelId"] == discord_id) return &channel;
  return nullptr;
}

TEST(DiscordBridgePreviewAnswer, WithoutAServerThePendingAnswerIsExact) {
  // Comparing the dumped text rather than parsed values makes the key order part of the check, and
  // shows that a missing guild is written as null and missing channels as an empty array, not left
  // out.
  EXPECT_EQ(pending_bridge_preview().dump(), "{\"status\":\"pending\",\"guild\":null,\"channels\":[],\"backfill\":null}");
}

TEST(DiscordBridgePreviewAnswer, OnlyTextAndAnnouncementChannelsAppearInPlanOrderWithTheirPlannedPlace) {
  const auto relay = fixture_preview();
  ASSERT_TRUE(relay.server);
  // The group layout has no categories and no channels, so nothing can match and a listed
  // channel's venloxChannelId stays null.
  const auto preview = bridge_preview_json(relay, group_layout({}, {}));
  EXPECT_EQ(preview["status"], "authorized");
  EXPECT_EQ(preview["guild"].dump(), "{\"id\":\"900\",\"name\":\"Crew on Discord\"}");
  const auto plan = plan_bridge_import(*relay.server, group_layout({}, {}));
  std::vector<std::string> planned_text;
  for (const auto& channel : plan.channels)
    if (!channel.is_voice) planned_text.push_back(channel.source_id);
  // The forum is planned as a text channel but is not forwardable; voice and stage never are.
  std::erase(planned_text, "932");
  // Both sides stay unsorted here, because the order itself is what is compared.
  EXPECT_EQ(ids_of(preview), planned_text) << "the plan's own order";
  // The sorted copy is held against fixed ids as well: if the plan itself lost a channel, the
  // comparison above would lose it on both sides and still pass.
  std::vector<std::string> shown = ids_of(preview);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"911", "912", "921", "922", "933"}));
  const auto* news = channel_of(preview, "912");
  ASSERT_TRUE(news);
  // The full text pins the keys and their order. The channel is selected because there is no
  // configuration and it is not private on Discord.
  EXPECT_EQ(news->dump(),
            "{\"discordChannelId\":\"912\",\"name\":\"news\",\"category\":\"Info\",\"privateOnDiscord\":false,"
            "\"venloxChannelId\":null,\"selected\":true}");
  const auto* staff = channel_of(preview, "933");
  ASSERT_TRUE(staff);
  // A channel without a category carries a null category, not an empty name.
  EXPECT_EQ((*staff)["category"], nullptr);
  EXPECT_EQ((*staff)["privateOnDiscord"], true);
  EXPECT_EQ(preview["backfill"], nullptr);
}

TEST(DiscordBridgePreviewAnswer, TheConfigurationDecidesWhatIsSelectedElsePrivateChannelsAreLeftOut) {
  struct Case {
    const char* what;
    std::optional<RelayConfig> config;
    std::vector<std::string> selected;
    std::string backfill;
  };
  // The second case shows that a configuration can select the private 933, which the default
  // leaves out, and that naming 930, which is not among the five listed channels, adds no row. The
  // third shows that an empty list selects nothing, while no configuration at all selects the four
  // channels that are not private.
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, {"911", "912", "921", "922"}, "null"},
      {"one channel and a negative since",
       RelayConfig{.channels = {{"933"}, {"930"}},
                   .backfill = DiscordBackfillWire{.mode = BackfillMode::since, .since_ms = -5}},
       {"933"},
       "{\"mode\":\"since\",\"sinceMs\":-5}"},
      {"an empty list still gives its history choice",
       RelayConfig{.channels = {}, .backfill = DiscordBackfillWire{.mode = BackfillMode::none}}, {}, "{\"mode\":\"none\"}"},
      {"a configuration without a history choice", RelayConfig{.channels = {{"911"}}, .backfill = std::nullopt}, {"911"},
       "null"},
  };
  for (const auto& c : cases) {
    const auto preview = bridge_preview_json(fixture_preview(c.config), group_layout({}, {}));
    std::vector<std::string> selected;
    for (const auto& channel : preview["channels"])
      if (channel["selected"] == true) selected.push_back(channel["discordChannelId"]);
    // The preview is in plan order but the expected lists are in id order, so the ids are sorted
    // before comparing.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, c.selected) << c.what;
    EXPECT_EQ(preview["backfill"].dump(), c.backfill) << c.what;
    EXPECT_EQ(preview["channels"].size(), 5u) << c.what << ": the configuration selects, it does not filter";
  }
}

TEST(DiscordBridgePreviewAnswer, AGroupChannelMatchesOnlyAsATextChannelOfTheSameCategoryAndExactName) {
  struct Case {
    const char* what;
    groups::GroupWithChannels group;
    // Left empty, it means the preview must show null for #general.
    std::optional<std::string> general;  // the group channel #general (category Info) maps to
  };
  // In the last case v1 is skipped as a voice channel although it comes first. Both t2 and t1 then
  // have the key Info/general, since the category's name counts and not its id, and t2 wins by
  // standing earlier in the channel list, even though its category c2 stands later than c1.
  const std::vector<Case> cases = {
      {"the same category and name", group_layout({group_category("c1", "Info")}, {group_channel("t1", "general", "text", "c1")}),
       "t1"},
      {"a name differing in case", group_layout({group_category("c1", "Info")}, {group_channel("t1", "General", "text", "c1")}),
       std::nullopt},
      {"a category differing in case", group_layout({group_category("c1", "info")}, {group_channel("t1", "general", "text", "c1")}),
       std::nullopt},
      {"another category", group_layout({group_category("c1", "Other")}, {group_channel("t1", "general", "text", "c1")}),
       std::nullopt},
      {"no category", group_layout({}, {group_channel("t1", "general", "text")}), std::nullopt},
      {"a category id the group does not have counts as none",
       group_layout({group_category("c1", "Info")}, {group_channel("t1", "general", "text", "gone")}), std::nullopt},
      {"a voice channel of that name", group_layout({group_category("c1", "Info")}, {group_channel("v1", "general", "voice", "c1")}),
       std::nullopt},
      {"of two with one key the first",
       group_layout({group_category("c1", "Info"), group_category("c2", "Info")},
                    {group_channel("v1", "general", "voice", "c1"), group_channel("t2", "general", "text", "c2"),
                     group_channel("t1", "general", "text", "c1")}),
       "t2"},
  };
  for (const auto& c : cases) {
    const auto preview = bridge_preview_json(fixture_preview(), c.group);
    const auto* general = channel_of(preview, "911");
    ASSERT_TRUE(general) << c.what;
    // Both arms are wrapped as JSON so that they share one type, and an unmatched channel is
    // compared with a real JSON null.
    EXPECT_EQ((*general)["venloxChannelId"], c.general ? api::ordered_json(*c.general) : api::ordered_json(nullptr))
        << c.what;
  }
  // A channel without a category matches a group channel without one.
  const auto staff = bridge_preview_json(fixture_preview(), group_layout({}, {group_channel("s1", "staff", "text")}));
  EXPECT_EQ((*channel_of(staff, "933"))["venloxChannelId"], "s1");
}

TEST(DiscordBridgeWorkingMaps, OfTwoCategoriesWithOneNameTheLastCounts) {
  // c1 and c3 share the name Info, so the later c3 replaces c1 in the map, while Ops between them
  // keeps c2.
  const auto group = group_layout({group_category("c1", "Info"), group_category("c2", "Ops"), group_category("c3", "Info")}, {});
  const auto categories = category_ids_by_name(group);
  EXPECT_EQ(categories.at("Info"), "c3");
  EXPECT_EQ(categories.at("Ops"), "c2");
  // Names are keyed by their exact bytes, so the lower-case spelling finds nothing.
  EXPECT_FALSE(categories.contains("info"));
}

TEST(DiscordBridgeBackfill, TheTwoFormsConvertBothWaysUnchanged) {
  // The texts are the relay's form, with since_ms left out unless the mode is since. INT64_MAX is
  // there because a detour through a double would round it to 9223372036854775808, and the
  // negative time because the sign must survive.
  const std::vector<std::pair<DiscordBackfill, std::string>> cases = {
      {{.mode = BackfillMode::all}, "{\"mode\":\"all\"}"},
      {{.mode = BackfillMode::since, .since_ms = -1'700'000'000'000}, "{\"mode\":\"since\",\"since_ms\":-1700000000000}"},
      {{.mode = BackfillMode::since, .since_ms = INT64_MAX}, "{\"mode\":\"since\",\"since_ms\":9223372036854775807}"},
      {{.mode = BackfillMode::none}, "{\"mode\":\"none\"}"},
  };
  for (const auto& [backfill, wire_text] : cases) {
    const DiscordBackfillWire wire = backfill_to_wire(backfill);
    EXPECT_EQ(backfill_wire_json(wire).dump(), wire_text);
    EXPECT_EQ(backfill_from_wire(wire), backfill) << wire_text;
    // The relay's text read back as the relay client reads it gives the same choice.
    auto read = api::read_wire_text<DiscordBackfillWire>(wire_text);
    ASSERT_TRUE(read) << wire_text;
    EXPECT_EQ(backfill_from_wire(*read), backfill) << wire_text;
  }
  // The app's own form spells the key sinceMs where the relay's form spells it since_ms, so the
  // two writers cannot stand in for each other.
  EXPECT_EQ(backfill_json({.mode = BackfillMode::since, .since_ms = -3}).dump(), "{\"mode\":\"since\",\"sinceMs\":-3}");
}

TEST(DiscordBridgeApplyInput, TheReaderNamesAMissingOrRepeatedKeyAndASinceWithoutItsTime) {
  struct Case {
    std::string text;
    std::string outcome;  // "ok" or the start of the reader's message
  };
  // The first text is accepted with a repeated channel id, a negative time and an unknown key. The
  // repeated `channels` key needs raw text, as a JSON object built in code would hold it once.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {R"({"channels":["1","1"],"backfill":{"mode":"since","sinceMs":-7},"other":true})", "ok"},
      {R"({"channels":[],"backfill":{"mode":"none"}})", "ok"},
      {R"({"backfill":{"mode":"all"}})", "missing field `channels`"},
      {R"({"channels":[]})", "missing field `backfill`"},
      {R"({"channels":[],"channels":[],"backfill":{"mode":"all"}})", "duplicate field `channels`"},
      {R"({"channels":[],"backfill":{"mode":"since"}})", "missing field `sinceMs`"},
      {R"({"channels":[],"backfill":{"mode":"later"}})", "unknown variant"},
      {R"({"channels":[],"backfill":{"mode":"since","sinceMs":9223372036854775808}})", "invalid"},
      {R"({"channels":[1],"backfill":{"mode":"all"}})", "invalid type"},
  };
  for (const auto& c : cases) {
    // Each text must parse, even the one with a repeated key or the oversized number, so the
    // refusals below come from the reader and not from the parser.
    auto doc = api::parse_json(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto input = read_discord_bridge_apply_input(doc->root());
    if (c.outcome == "ok") {
      EXPECT_TRUE(input) << c.text << ": " << (input ? "" : input.error());
    } else {
      ASSERT_FALSE(input) << c.text;
      EXPECT_NE(input.error().find(c.outcome), std::string::npos) << c.text << ": " << input.error();
    }
  }
  // Reads the first case again to look at its values, so that text has to stay first in the list.
  auto doc = api::parse_json(cases[0].text);
  auto input = read_discord_bridge_apply_input(doc->root());
  ASSERT_TRUE(input);
  // The reader keeps a repeated channel id and does not merge the two.
  EXPECT_EQ(input->channels, (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(input->backfill, (DiscordBackfill{.mode = BackfillMode::since, .since_ms = -7}));
}

TEST(DiscordBridgeConfigBody, TheMappingTheHistoryChoiceAndTheCredentialsGoInTheirOrder) {
  const StoredSession session = linked_session("v-secret", "bot1");
  // The third field of a mapping, the channel's name, does not appear in the body expected below.
  const std::vector<DiscordChannelMapping> mapped = {{"911", "t1", "general"}, {"912", "t2", "news"}};
  // The installation id and the verifier are in the body, but the session's link id is not.
  EXPECT_EQ(relay_config_body(mapped, {.mode = BackfillMode::since, .since_ms = -42}, session).dump(),
            "{\"backfill\":{\"mode\":\"since\",\"since_ms\":-42},\"channels\":[{\"discord_channel_id\":\"911\","
            "\"venlox_channel_id\":\"t1\"},{\"discord_channel_id\":\"912\",\"venlox_channel_id\":\"t2\"}],"
            "\"installation_id\":\"inst1\",\"verifier\":\"v-secret\"}");
  // A JSON value that was never filled would dump as null, so an empty mapping has to be written
  // as an array on purpose.
  EXPECT_EQ(relay_config_body({}, {.mode = BackfillMode::all}, session)["channels"].dump(), "[]");
}

}  // namespace
}  // namespace venlox::engine::discord_bridge
