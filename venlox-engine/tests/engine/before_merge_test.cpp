// What a merge opens first: the answer's messages and edits in the "mls:<hex>" form, by
// where they were sealed; deletes and envelopes in any other form are not opened, and only
// buckets at or below the group's position are opened before it moves on.
#include "../support/joined_group_fixture.hpp"
#include "venlox/engine/before_merge.hpp"
#include "venlox/engine/mls/commit_row_apply.hpp"

namespace venlox::engine {
namespace {

using testing::kConversation;
using testing::kMlsUser;

class BeforeMerge : public testing::JoinedGroupTest {
 protected:
  // An answer of conversation c1 holding `envelopes`, each given the next seq.
  static core::CatchUpResponse answer_with(std::vector<nlohmann::json> envelopes) {
    core::CatchUpResponse answer{.authorized = true, .kind = "group", .mls_group_id = kConversation};
    answer.conversation_ids = {kConversation};
    std::int64_t seq = 0;
    for (auto& e : envelopes) {
      e["conversation_id"] = kConversation;
      e["id"] = testing::test_ulid(testing::kIngestT0, static_cast<std::uint64_t>(++seq));
      e["sender_id"] = "sealed";
      e["sent_at"] = "2026-01-01T00:00:00+00:00";
      e["seq"] = static_cast<std::uint64_t>(seq);
      answer.envelopes.push_back(std::move(e));
    }
    return answer;
  }
};

TEST_F(BeforeMerge, OnlyMessagesAndEditsInTheSealedFormAreBucketedByWhereTheyWereSealed) {
  const std::string sealed = "mls:" + api::hex_encode(stage_own_commit());  // a protocol message at (0, 1)
  struct Case {
    std::string name;
    nlohmann::json envelope;
    bool bucketed;
  };
  const std::vector<Case> cases = {
      {"a message", {{"kind", "message"}, {"ciphertext", sealed}}, true},
      {"an edit", {{"kind", "edit"}, {"ciphertext", sealed}}, true},
      {"a delete", {{"kind", "delete"}, {"ciphertext", sealed}, {"target_message_id", "x"}}, false},
      {"an odd number of digits", {{"kind", "message"}, {"ciphertext", sealed + "0"}}, false},
      {"no mls: prefix", {{"kind", "message"}, {"ciphertext", sealed.substr(4)}}, false},
      {"not an MLS message", {{"kind", "message"}, {"ciphertext", "mls:00ff"}}, false},
      {"no ciphertext", {{"kind", "message"}}, false},
  };
  std::vector<nlohmann::json> envelopes;
  for (const auto& c : cases) envelopes.push_back(c.envelope);
  const AnswerEnvelopes read = read_answer_envelopes(state(), answer_with(envelopes), kConversation, kConversation, kMlsUser);
  ASSERT_EQ(read.conversations.size(), 1u);
  ASSERT_EQ(read.conversations[0].envelopes.size(), cases.size()) << "each is kept for the watermark";
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(read.conversations[0].envelopes[i].framing.has_value(), cases[i].bucketed) << cases[i].name;
  ASSERT_EQ(read.buckets.size(), 1u);
  EXPECT_EQ(read.buckets.begin()->first, (stores::MlsPosition{0, 1}));
  EXPECT_EQ(read.buckets.begin()->second, (std::vector<messages::EnvelopeRef>{{0, 0}, {0, 1}}));
}

TEST_F(BeforeMerge, AMessageSealedPastTheGroupsPositionWaitsUntilTheGroupGetsThere) {
  // The member writes at epoch 1, moves the group on to epoch 2 and writes again; this
  // device is still at epoch 1.
  const crypto::Bytes at_one = member_seals(*member_group_, "at epoch 1");
  ASSERT_EQ(member_commits(), 200u);
  const crypto::Bytes at_two = member_seals(*member_group_, "at epoch 2");
  AnswerEnvelopes read = read_answer_envelopes(
      state(),
      answer_with({{{"kind", "message"}, {"ciphertext", "mls:" + api::hex_encode(at_one)}},
                   {{"kind", "message"}, {"ciphertext", "mls:" + api::hex_encode(at_two)}}}),
      kConversation, kConversation, kMlsUser);
  ASSERT_EQ(read.buckets.size(), 2u);
  const std::string first = testing::test_ulid(testing::kIngestT0, 1);
  const std::string second = testing::test_ulid(testing::kIngestT0, 2);
  auto content_of = [&](const std::string& id) {
    auto content = db().query_optional_text("SELECT content FROM message WHERE id = ?1", {std::string_view(id)});
    EXPECT_TRUE(content) << content.error().display();
    return content ? *content : std::nullopt;
  };

  EXPECT_TRUE(open_reached(db(), read));
  EXPECT_EQ(content_of(first), "at epoch 1") << log_text();
  EXPECT_FALSE(content_of(second)) << "sealed past the group's epoch, yet opened before the group got there";
  EXPECT_EQ(read.progress.done, (std::set<stores::MlsPosition>{{0, 1}}));
  EXPECT_TRUE(open_before_merge(db(), read)) << "nothing at or below the group's epoch is left";

  // Once the group takes the commit, the waiting message opens.
  std::string commit;
  for (const auto& row : log_rows())
    if (row.epoch == 1) commit = row.commit;
  ASSERT_FALSE(commit.empty());
  const mls::RowOutcome applied = mls::apply_commit_row(db(), kConversation, 0, commit, 1);
  ASSERT_TRUE(std::holds_alternative<mls::AppliedRow>(applied));
  ASSERT_EQ(epoch(), 2u);
  EXPECT_TRUE(open_reached(db(), read));
  EXPECT_EQ(content_of(second), "at epoch 2") << log_text();
  EXPECT_EQ(read.progress.done, (std::set<stores::MlsPosition>{{0, 1}, {0, 2}}));
}

}  // namespace
}  // namespace venlox::engine
