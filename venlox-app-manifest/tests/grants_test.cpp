// Normalising, narrowing and the effective scope of grants.
#include <gtest/gtest.h>

#include "venlox/app_manifest/grants.hpp"

namespace venlox::app_manifest {
namespace {

// Checks how grants are put in normal form, cut down to what a manifest asks for, combined with it
// into an effective scope, suggested from a manifest and filtered by its channel patterns.
// Channels are matched by normalised name but identified by id, and the operations differ in
// whether they keep order, duplicates and spelling. Normalising and suggesting sort by id;
// narrowing and retaining leave the entries as given. The scope is a map with one name for each
// id.
TEST(AppManifestGrants, NormalizeSortsMergesByIdAndDropsOneHash) {
  struct Case {
    std::vector<ChannelGrant> in;
    std::vector<ChannelGrant> out;
  };
  // First row: sorting by id and then name gives c1 "#a", c2 "a", c2 "b"; the first entry of each
  // id stays, and then one leading '#' is dropped. A name of "#" becomes empty but its entry is
  // kept. Ids sort as text, so "c1" comes before "c10".
  const Case cases[] = {
      {{{"c2", "b"}, {"c1", "#a"}, {"c2", "a"}}, {{"c1", "a"}, {"c2", "a"}}},
      {{{"c1", "#"}}, {{"c1", ""}}},
      {{{"c1", "##ops"}}, {{"c1", "#ops"}}},
      // Merging happens before the '#' goes: "#x" sorts before "x" and is the one kept.
      {{{"c1", "x"}, {"c1", "#x"}}, {{"c1", "x"}}},
      {{{"c2", "#x"}, {"c1", "x"}}, {{"c1", "x"}, {"c2", "x"}}},
      {{{"c10", "a"}, {"c1", "b"}, {"c1", "a"}}, {{"c1", "a"}, {"c10", "a"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The fields other than channels get non-default values, so the checks below would notice if
    // normalising dropped or reset them.
    AdminGrants grants{.channels = c.in, .history = 4, .events = {EventKind::edited}, .actions = {ActionKind::post},
                       .egress = {"a.example"}};
    const AdminGrants normal = normalize_grants(grants);
    EXPECT_EQ(normal.channels, c.out);
    EXPECT_EQ(normal.history, 4u);
    EXPECT_EQ(normal.events, grants.events);
    EXPECT_EQ(normal.actions, grants.actions);
    EXPECT_EQ(normal.egress, grants.egress);
  }
}

TEST(AppManifestGrants, NarrowingAndScopeKeepOnlyWhatBothAllow) {
  Manifest m;
  m.triggers = {TriggerKind::mentions};
  m.read.channels = {"#General", "ops"};
  m.read.history = 7;
  m.read.events = {EventKind::created};
  m.actions = {ActionKind::post, ActionKind::react};
  m.egress = {"a.example", "b.example"};
  m.state.quota = 512;
  // Each field holds something the manifest lacks, and c2 appears twice under two spellings to
  // show how duplicates are handled.
  const AdminGrants g{.channels = {{"c1", "x"}, {"c2", "general"}, {"c3", "ops"}, {"c2", "GENERAL"}},
                      .history = 30,
                      .events = {EventKind::created, EventKind::edited},
                      .actions = {ActionKind::post, ActionKind::transfer_history},
                      .egress = {"b.example", "c.example"}};
  const AdminGrants narrowed = narrow_grants_to_manifest(g, m);
  // Channel c1 goes because no pattern names "x". Both c2 entries stay, in order and as spelled.
  // History is the smaller of 30 and 7, and the other sets are intersections, so transfer_history
  // and c.example disappear.
  EXPECT_EQ(narrowed, (AdminGrants{.channels = {{"c2", "general"}, {"c3", "ops"}, {"c2", "GENERAL"}},
                                   .history = 7,
                                   .events = {EventKind::created},
                                   .actions = {ActionKind::post},
                                   .egress = {"b.example"}}));
  const AppScope scope = effective_app_scope(m, g);
  // Triggers and quota come from the manifest alone, as grants have no such fields. The map holds
  // one name for each id and the later entry wins, so c2 is "GENERAL".
  EXPECT_EQ(scope, (AppScope{.triggers = {TriggerKind::mentions},
                             .channels = {{"c2", "GENERAL"}, {"c3", "ops"}},
                             .events = {EventKind::created},
                             .actions = {ActionKind::post},
                             .egress = {"b.example"},
                             .quota = 512,
                             .history = 7}));

  Manifest any;
  any.read.channels = {"*"};
  const AdminGrants two{.channels = {{"c1", "x"}, {"c1", "y"}}, .history = 3};
  EXPECT_EQ(narrow_grants_to_manifest(two, any).channels, two.channels);
  EXPECT_EQ(narrow_grants_to_manifest(two, any).history, 0u);  // the manifest reads no history
  // The scope keeps the last name given for an id, "y", while normalising keeps the first in
  // sorted order, which would be "x". Normalising before computing the scope can therefore change
  // the resulting name.
  EXPECT_EQ(effective_app_scope(any, two).channels, (std::map<std::string, std::string>{{"c1", "y"}}));
  // Narrowing only removes: what the manifest asks for is never added to empty grants.
  EXPECT_EQ(narrow_grants_to_manifest(AdminGrants{}, m), AdminGrants{});
}

}  // namespace
}  // namespace venlox::app_manifest

namespace venlox::app_manifest {
namespace {

// The grants a bot's pairing preview and an App asking for more are offered.
TEST(AppManifestBotGrants, SuggestionsGrantTheScopedChannelsLowerCasedInNormalForm) {
  struct Case {
    const char* why;
    std::vector<std::string> patterns;
    std::vector<ChannelGrant> group_channels;
    std::vector<ChannelGrant> expected;
  };
  // Patterns are compared with the whole name, so "#ops" takes "Ops" but not "Ops-Two". The space
  // in "two words" leaves it without a normal form, which even "*" requires.
  const Case cases[] = {
      {"a named pattern matches the channel whatever its case", {"#General"}, {{"c2", "general"}, {"c1", "random"}},
       {{"c2", "general"}}},
      {"any channel, sorted by id", {"*"}, {{"c2", "general"}, {"c1", "random"}}, {{"c1", "random"}, {"c2", "general"}}},
      {"a channel's name is granted lower-cased", {"#ops"}, {{"c9", "Ops"}, {"c3", "Ops-Two"}}, {{"c9", "ops"}}},
      {"a name that cannot be a channel's is never matched, not even by *", {"*"}, {{"c1", "two words"}, {"c2", "Ä"}},
       {{"c2", "ä"}}},
      {"nothing in scope", {"#missing"}, {{"c1", "general"}}, {}},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.read.channels = c.patterns;
    m.read.history = 30;
    m.read.events = {EventKind::created, EventKind::edited};
    m.actions = {ActionKind::post};
    m.egress = {"api.example"};
    // Only the channels depend on the group; history, events, actions and egress are taken over
    // from the manifest in full.
    const AdminGrants suggested = suggest_grants_for_manifest(m, c.group_channels);
    EXPECT_EQ(suggested.channels, c.expected) << c.why;
    EXPECT_EQ(suggested.history, 30u) << c.why;
    EXPECT_EQ(suggested.events, m.read.events) << c.why;
    EXPECT_EQ(suggested.actions, m.actions) << c.why;
    EXPECT_EQ(suggested.egress, m.egress) << c.why;
  }
}

// Filtering uses the normalised name but returns the entry untouched: "#General" keeps its '#' and
// capital, and c3 stays ahead of c2. Suggesting grants, in contrast, rewrites names and sorts.
TEST(AppManifestBotGrants, RetainingKeepsTheScopedGrantsInTheirOrderAsGiven) {
  Manifest m;
  m.read.channels = {"#general", "#ops"};
  const std::vector<ChannelGrant> grants = {{"c3", "Ops"}, {"c1", "random"}, {"c2", "#General"}, {"c4", "ops"}};
  EXPECT_EQ(retain_grants_in_scope(grants, m),
            (std::vector<ChannelGrant>{{"c3", "Ops"}, {"c2", "#General"}, {"c4", "ops"}}));
  // A manifest with no patterns has no channel in scope, so nothing is retained.
  m.read.channels = {};
  EXPECT_TRUE(retain_grants_in_scope(grants, m).empty());
}

}  // namespace
}  // namespace venlox::app_manifest
