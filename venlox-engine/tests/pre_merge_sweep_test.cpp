// Which envelopes the pre-merge sweep takes: messages and edits whose "mls:<hex>" ciphertext
// decodes to an MLS message sealed at exactly the closing (generation, epoch).
#include "joined_group_fixture.hpp"
#include "venlox/engine/mls/pre_merge_sweep.hpp"

namespace venlox::engine::mls {
namespace {

class PreMergeSweep : public testing::JoinedGroupTest {};

TEST_F(PreMergeSweep, OnlyMessagesSealedAtTheClosingEpochAreSelected) {
  const std::string sealed = "mls:" + api::hex_encode(stage_own_commit());  // sealed at (0, 1)
  struct Case {
    std::string name;
    nlohmann::json envelope;
    core::GroupPosition closing;
    bool selected;
  };
  const Case cases[] = {
      {"a message at the closing epoch", {{"kind", "message"}, {"ciphertext", sealed}}, {0, 1}, true},
      {"an edit at the closing epoch", {{"kind", "edit"}, {"ciphertext", sealed}}, {0, 1}, true},
      {"a delete", {{"kind", "delete"}, {"ciphertext", sealed}}, {0, 1}, false},
      {"another epoch", {{"kind", "message"}, {"ciphertext", sealed}}, {0, 2}, false},
      {"another generation", {{"kind", "message"}, {"ciphertext", sealed}}, {1, 1}, false},
      {"an odd number of digits", {{"kind", "message"}, {"ciphertext", sealed + "0"}}, {0, 1}, false},
      {"no mls: prefix", {{"kind", "message"}, {"ciphertext", sealed.substr(4)}}, {0, 1}, false},
      {"not an MLS message", {{"kind", "message"}, {"ciphertext", "mls:00ff"}}, {0, 1}, false},
      {"no ciphertext", {{"kind", "message"}}, {0, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sealed_at(c.envelope, c.closing), c.selected) << c.name;

  std::vector<nlohmann::json> envelopes;
  for (const auto& c : cases) envelopes.push_back(c.envelope);
  // The first five envelopes are one sealed message under different kinds; four are messages or edits.
  const auto selected = select_sealed_at(envelopes, {0, 1});
  ASSERT_EQ(selected.size(), 4u);
  EXPECT_EQ(selected[1].at("kind"), "edit");
}

TEST_F(PreMergeSweep, AnAttemptWithNothingSealedAtTheClosingEpochSucceedsEmpty) {
  auto attempt = run(pre_merge_sweep_attempt(handle(), testing::kConversation));
  ASSERT_TRUE(attempt) << attempt.error().display();
  EXPECT_TRUE(attempt->empty());
  EXPECT_EQ(log_text().find("pre-merge sweep of c1 decrypted"), std::string::npos);
}

}  // namespace
}  // namespace venlox::engine::mls
