// The MLS side of the testbed's world: the controls that prune a commit log and punch a
// hole in it, what they refuse, and the conversations kept across a restart.
#include "testbed_fixture.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// One test seeds a conversation of four commits into a running testbed, prunes and holes its log
// over HTTP, restarts, and reads the kept world straight from the state folder. The other builds a
// generation in memory and checks how its head and its holes follow from the commits. The rows
// made here serve the first test: all are in generation 1, with a seq equal to their epoch.
json commit(int epoch) {
  return {{"generation", 1}, {"epoch", epoch}, {"seq", epoch}, {"sender_id", "u1"},
          {"commit", "Yw=="}, {"created_at", "2026-01-01T00:00:00Z"}};
}

class MlsWorldTest : public ::testing::Test {
 protected:
  // There is no SetUp, so a test calls this before its first request, and again for a restart on
  // the same folder.
  void start() {
    testbed_.reset();
    testbed_.emplace(state_dir_);
    testbed_->run();
  }
  std::string url(std::string_view path) { return testbed_->http_url(path); }

  TempDir dir_;
  std::filesystem::path state_dir_ = dir_.path() / "state";
  // Declared after dir_, so the testbed is stopped before its folder is removed.
  std::optional<InProcessTestbed> testbed_;
};

TEST_F(MlsWorldTest, ControlsPruneAndHoleALogThatARestartKeeps) {
  start();
  const json conversation = {{"id", "c1"},
                             {"kind", "group"},
                             {"roster", {{{"user_id", "u1"}, {"member_since", "2026-01-01T00:00:00Z"}}}},
                             {"generations", {{{"generation", 1}, {"commits", {commit(0), commit(1), commit(2), commit(3)}}}}},
                             {"welcomes", {{{"id", "w"}, {"user_id", "u1"}, {"device_id", "d1"}, {"welcome", "dw=="}}}}};
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"conversations", {conversation}}}).status, 200);

  struct Step {
    std::string path;
    json body;
    long status;
    std::string answer;  // the start of the body
  };
  // The order matters, as all steps share one log. Pruning below 1 takes epoch 0 and the hole
  // takes epoch 2, leaving 1 and 3. The next step asks for epoch 2 again without a generation and
  // finds it gone.
  const Step steps[] = {
      {"/_test/ds/prune-commits", {{"conversation_id", "c1"}, {"below", 1}}, 200, R"({"ok":true})"},
      {"/_test/ds/punch-hole", {{"conversation_id", "c1"}, {"generation", 1}, {"epoch", 2}}, 200, R"({"ok":true})"},
      {"/_test/ds/punch-hole", {{"conversation_id", "c1"}, {"epoch", 2}}, 404,
       R"({"error":"not_found","message":"conversation c1 has no commit at epoch 2"})"},
      {"/_test/ds/punch-hole", {{"conversation_id", "c1"}, {"generation", 4}, {"epoch", 3}}, 404,
       R"({"error":"not_found","message":"conversation c1 has no generation 4"})"},
      {"/_test/ds/prune-commits", {{"conversation_id", "c9"}, {"below", 1}}, 404,
       R"({"error":"not_found","message":"no conversation c9"})"},
      {"/_test/ds/prune-commits", {{"conversation_id", "c1"}}, 400, R"({"error":"bad_request")"},
      {"/_test/ds/seed", {{"conversations", {{{"id", "c2"}, {"kind", "room"}}}}}, 400,
       R"({"error":"bad_request","message":"\"conversations\": unknown variant `room`, expected one of `dm`, `channel`, `group`)"},
  };
  for (const auto& step : steps) {
    const auto answer = post_json(url(step.path), step.body);
    EXPECT_EQ(answer.status, step.status) << step.path << " " << step.body.dump();
    // Only the start is compared, so the message for a missing "below" is left open.
    EXPECT_TRUE(answer.body.starts_with(step.answer)) << answer.body;
  }

  start();
  const auto kept = read_kept_world(state_dir_);
  ASSERT_FALSE(kept.problem) << *kept.problem;
  const DsConversation& c1 = kept.world.conversations.at("c1");
  ASSERT_EQ(c1.generations.size(), 1u);
  const DsGeneration& generation = c1.generations[0];
  std::vector<std::int64_t> epochs;
  for (const auto& c : generation.commits) epochs.push_back(c.epoch);
  EXPECT_EQ(epochs, (std::vector<std::int64_t>{1, 3}));
  // The head is one past the last epoch: 3 + 1 = 4.
  EXPECT_EQ(generation_head(generation), 4) << "the head stays where the last accepted commit left it";
  EXPECT_EQ(generation.pruned_below, 1);
  // Counting from 1, epoch 1 is there, 2 is expected next, and 3 is found.
  EXPECT_EQ(first_hole(generation, 1), (core::CommitHole{.found = 3, .expected = 2}));
  EXPECT_EQ(c1.welcomes.size(), 1u);
  EXPECT_EQ(c1.roster[0].member_since, "2026-01-01T00:00:00Z");
  EXPECT_EQ(mls_group_id_of(c1), "c1#g1");
}

TEST(MlsWorld, HeadsHolesAndAddedUsersFollowTheLog) {
  DsGeneration generation{.generation = 0};
  EXPECT_EQ(generation_head(generation), 0) << "no commit yet";
  EXPECT_EQ(first_hole(generation, 0), std::nullopt);
  for (std::int64_t epoch : {0, 1, 3}) generation.commits.push_back({.generation = 0, .epoch = epoch});
  EXPECT_EQ(generation_head(generation), 4);
  EXPECT_EQ(first_hole(generation, 0), (core::CommitHole{.found = 3, .expected = 2}));
  // Starting at 3, the row is there and the next epoch is the head, 4, so nothing is missing.
  EXPECT_EQ(first_hole(generation, 3), std::nullopt);
  generation.head = 6;  // two accepted commits whose rows are gone
  // A set head outranks the rows. After epoch 3 the log should go on with 4, but no row follows,
  // so the head itself is reported as found.
  EXPECT_EQ(first_hole(generation, 3), (core::CommitHole{.found = 6, .expected = 4}));

  // The text is a comma-separated list: spaces around an id are trimmed and empty entries dropped,
  // so null and "" both give no users.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, {}}, {"", {}}, {"u2", {"u2"}}, {"u2, u3,,u4 ", {"u2", "u3", "u4"}}};
  for (const auto& [text, users] : cases) {
    EXPECT_EQ(added_user_ids(core::CommitWire{.added_user_id = text}), users) << text.value_or("null");
  }
}

}  // namespace
}  // namespace venlox::testbed
