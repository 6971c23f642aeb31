// The session's group-change hooks: the engine's table tells the features in the order its
// header writes down (the voice key first, the pin key before the file keys, the file keys'
// rotation before the room's notice), a change reaches only the hooks told of its kind, in
// their order, one after the other; a session never set up tells no one and logs it, and its
// services answer an error instead of doing nothing; a table is installed once.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "../support/logged_state_fixture.hpp"
#include "venlox/engine/group_change_hooks.hpp"
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::mls {
namespace {

using Names = std::vector<std::string>;

TEST(EngineGroupChangeTable, TellsTheFeaturesInTheWrittenOrder) {
  const GroupChangeTable table = engine_group_change_table();
  struct Case {
    GroupChangeKind kind;
    Names told;
  };
  const Case cases[] = {
      {GroupChangeKind::created, {"pin key", "file keys"}},
      {GroupChangeKind::joined, {"pin key", "file keys"}},
      {GroupChangeKind::roster_read, {"contact keys"}},
      {GroupChangeKind::epoch_advanced, {"voice frame keys", "pin key", "file keys"}},
      {GroupChangeKind::caught_up, {"pin key", "file keys"}},
      {GroupChangeKind::members_changed, {"file keys", "realtime roster notice"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_names_for(table, c.kind), c.told) << group_change_name(c.kind);
  EXPECT_TRUE(table.services.fetch_merge_envelopes);
  EXPECT_TRUE(table.services.ingest_conversation);
  EXPECT_TRUE(table.services.own_account_key);
}

class GroupChangeHooksTest : public testing::LoggedStateTest {
 protected:
  // A second account state in the same process that no set-up has touched.
  std::shared_ptr<core::AppState> bare_state() {
    std::filesystem::create_directories(dir_ / "bare");
    return core::AppState::create(core::AppConfig{}, state_->process_handle(),
                                  std::make_shared<core::DataPaths>(dir_ / "bare", true));
  }
  // A hook that notes its name and the change's conversation, and gives up its turn once in
  // between, so a runner that did not wait for one hook before the next would interleave them.
  GroupChangeHook recording(std::string name, std::vector<GroupChangeKind> kinds, std::shared_ptr<Names> seen) {
    return GroupChangeHook{
        .name = name,
        .kinds = std::move(kinds),
        .action = [name, seen](std::shared_ptr<core::AppState> state,
                               const GroupChange& change) -> boost::asio::awaitable<void> {
          seen->push_back(name + " begins " + change.conversation_id);
          co_await boost::asio::post(state->executor(), boost::asio::use_awaitable);
          seen->push_back(name + " ends");
        }};
  }
};

TEST_F(GroupChangeHooksTest, AChangeReachesTheHooksToldOfItsKindOneAfterTheOther) {
  auto state = bare_state();
  auto seen = std::make_shared<Names>();
  GroupChangeTable table;
  table.hooks = {recording("first", {GroupChangeKind::epoch_advanced, GroupChangeKind::joined}, seen),
                 recording("not told", {GroupChangeKind::created}, seen),
                 recording("second", {GroupChangeKind::epoch_advanced}, seen)};
  ASSERT_TRUE(group_change_hooks(*state)->install(std::move(table)));

  run(announce_group_change(state, GroupChange{.kind = GroupChangeKind::epoch_advanced, .conversation_id = "c1"}));
  EXPECT_EQ(*seen, (Names{"first begins c1", "first ends", "second begins c1", "second ends"}));

  seen->clear();
  run(announce_group_change(state, GroupChange{.kind = GroupChangeKind::members_changed, .conversation_id = "c1"}));
  EXPECT_TRUE(seen->empty());
}

TEST_F(GroupChangeHooksTest, ATableIsInstalledOnce) {
  auto state = bare_state();
  auto seen = std::make_shared<Names>();
  GroupChangeTable first;
  first.hooks = {recording("kept", {GroupChangeKind::created}, seen)};
  ASSERT_TRUE(group_change_hooks(*state)->install(std::move(first)));
  GroupChangeTable second;
  second.hooks = {recording("refused", {GroupChangeKind::created}, seen)};
  EXPECT_FALSE(group_change_hooks(*state)->install(std::move(second)));
  // The engine's own set-up on an already filled session changes nothing either.
  install_group_change_hooks(*state);
  EXPECT_EQ(hook_names_for(*group_change_hooks(*state)->table(), GroupChangeKind::created), Names{"kept"});
}

TEST_F(GroupChangeHooksTest, ASessionNeverSetUpTellsNoOneAndItsServicesAnswerAnError) {
  auto state = bare_state();
  run(announce_group_change(state, GroupChange{.kind = GroupChangeKind::created, .conversation_id = "c9"}));
  EXPECT_NE(log_text().find("[mls] created of c9: the group-change hooks are not set up for this session"),
            std::string::npos)
      << log_text();

  auto envelopes = run(fetch_merge_envelopes(state, "c9"));
  ASSERT_FALSE(envelopes);
  EXPECT_EQ(envelopes.error().display(),
            "pre-merge envelope read: the group-change services are not set up for this session");
  auto ingested = run(ingest_conversation(state, "c9", "u1", IngestContext{}));
  ASSERT_FALSE(ingested);
  EXPECT_EQ(ingested.error().display(), "conversation ingest: the group-change services are not set up for this session");
  auto key = run(own_account_key(state, "u1"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "own account key: the group-change services are not set up for this session");
}

TEST_F(GroupChangeHooksTest, TheFixturesSessionIsSetUpWithTheEngineTable) {
  auto table = group_change_hooks(state())->table();
  ASSERT_TRUE(table);
  EXPECT_EQ(hook_names_for(*table, GroupChangeKind::epoch_advanced),
            hook_names_for(engine_group_change_table(), GroupChangeKind::epoch_advanced));
}

}  // namespace
}  // namespace venlox::engine::mls
