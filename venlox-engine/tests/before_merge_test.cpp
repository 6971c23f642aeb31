// What a merge opens first: the answer's messages and edits in the "mls:<hex>" form, by
// where they were sealed; deletes and envelopes in any other form are not opened, and only
// buckets at or below the group's position are opened before it moves on.
#include "joined_group_fixture.hpp"
#include "venlox/engine/before_merge.hpp"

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

}  // namespace
}  // namespace venlox::engine
