/*
 * Checks when an answer fetched for a catch-up pass may serve a later lookup in that pass.
 * pass_with puts an answer into a shared CatchUpSnapshot under a conversation key, and
 * task_local_snapshot_for searches it by id, told also whether the caller needs the direct message
 * record. A hit is a copy without envelopes; the snapshot keeps its own.
 */
#include "venlox/core/ds/catch_up_snapshot.hpp"

#include <gtest/gtest.h>

namespace venlox::core {
namespace {

// The marker shares ownership of the snapshot, so it stays valid after this helper returns.
CatchUpSnapshotMarker pass_with(std::optional<CatchUpResponse> answer, std::string key = "conv-1") {
  auto snapshot = std::make_shared<CatchUpSnapshot>();
  snapshot->conversation_key = std::move(key);
  snapshot->answer = std::move(answer);
  return CatchUpSnapshotMarker{snapshot};
}

CatchUpResponse channel_answer() {
  CatchUpResponse a;
  a.authorized = true;
  a.kind = "channel";
  a.mls_group_id = "group-7";
  a.head = CatchUpHead{3, 9};
  a.envelopes = {nlohmann::json{{"id", "e1"}}, nlohmann::json{{"id", "e2"}}};
  return a;
}

CatchUpResponse dm_answer(bool with_record, bool authorized) {
  CatchUpResponse a;
  a.authorized = authorized;
  a.kind = "dm";
  a.mls_group_id = "group-dm";
  if (with_record) a.dm = DmChannelWire{"dm-1", "alice", "2026-01-01T00:00:00Z", {}};
  return a;
}

TEST(CatchUpSnapshotTest, OutsideAPassOrWithoutAnAnswerNothingIsFound) {
  EXPECT_FALSE(task_local_snapshot_for(nullptr, "conv-1", false));
  // A pass that has started but holds no answer yet must behave like no pass at all.
  const CatchUpSnapshotMarker empty = pass_with(std::nullopt);
  EXPECT_FALSE(task_local_snapshot_for(&empty, "conv-1", false));
}

TEST(CatchUpSnapshotTest, FoundByConversationKeyOrGroupIdAndHandedOutWithoutEnvelopes) {
  const CatchUpSnapshotMarker pass = pass_with(channel_answer());
  for (std::string_view id : {"conv-1", "group-7"}) {
    auto found = task_local_snapshot_for(&pass, id, false);
    ASSERT_TRUE(found) << id;
    EXPECT_TRUE(found->envelopes.empty());
    EXPECT_EQ(found->mls_group_id, "group-7");
    EXPECT_EQ(found->head, (CatchUpHead{3, 9}));
  }
  EXPECT_FALSE(task_local_snapshot_for(&pass, "conv-2", false));
  // Ids are compared whole, so a prefix of the key does not match.
  EXPECT_FALSE(task_local_snapshot_for(&pass, "conv-", false));
  // The snapshot itself keeps its envelopes for the pass.
  EXPECT_EQ(pass.snapshot->answer->envelopes.size(), 2u);
}

// An authorized answer without the record is refused to a caller that needs it; an unauthorized
// one is handed out, since its refusal is already the result.
TEST(CatchUpSnapshotTest, DirectMessageRecordRule) {
  struct Case {
    bool with_record;
    bool authorized;
    bool want_dm;
    bool found;
  };
  const Case cases[] = {
      {false, true, true, false},   // the caller needs the record the answer lacks
      {false, true, false, true},   // a caller that does not need it takes the answer
      {true, true, true, true},     // the record is there
      {false, false, true, true},   // an unauthorized answer serves as it is
  };
  for (const auto& c : cases) {
    const CatchUpSnapshotMarker pass = pass_with(dm_answer(c.with_record, c.authorized));
    EXPECT_EQ(task_local_snapshot_for(&pass, "conv-1", c.want_dm).has_value(), c.found)
        << c.with_record << c.authorized << c.want_dm;
  }
}

}  // namespace
}  // namespace venlox::core
