// The reactions of a channel's messages count the members of the channel's group even on a
// device that has not listed its groups since the channel was made: the group is the one
// the channel's messages were opened with (or sealed with, on the device that sent them).
#include <gtest/gtest.h>

#include "../../support/ingest_fixture.hpp"
#include "venlox/engine/reading/reactions.hpp"

namespace venlox::engine::testing {
namespace {

using reading::Reaction;

// Channel "ch1" of group c1, made after this device last listed its groups: no
// conversation_cache row names it.
const std::string kChannel = "ch1";

class ChannelReactionsTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    if (HasFatalFailure()) return;
    seed({{"conversations",
           {{{"id", kChannel},
             {"kind", "channel"},
             {"roster",
              {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}},
          {"messages",
           {{{"id", kReceived}, {"conversation_id", kChannel}}, {{"id", kOwn}, {"conversation_id", kChannel}}}}});
    on_world([this](testbed::DsWorld& world) {
      for (const auto& id : {kReceived, kOwn})
        world.messages[id].reactions = {core::ReactionWire{"\U0001F44D", {kMlsUser, kMemberUser, "u9"}}};
    });
  }
  std::vector<Reaction> shown(const std::string& id) {
    auto table = run(reading::get_reactions_for_messages(handle(), {id}));
    EXPECT_TRUE(table) << table.error().display();
    auto one = run(reading::get_reactions(handle(), id));
    EXPECT_TRUE(one) << one.error().display();
    if (!table || !one) return {};
    EXPECT_EQ(table->at(id), *one);
    return *one;
  }
  void insert_row(std::string_view id, std::string_view sender, const crypto::Bytes& sealed,
                  std::optional<std::string_view> undecryptable) {
    under_db_lock(state(), [&](core::db::Connection& db) {
      ASSERT_TRUE(db.execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, undecryptable) "
          "VALUES (?1, ?2, ?3, ?4, ?5, '2026-01-01T00:00:05+00:00', ?6)",
          {id, std::string_view(kChannel), sender, core::db::Blob{sealed},
           undecryptable ? core::db::SqlValue(nullptr) : core::db::SqlValue(std::string_view("mine")),
           undecryptable ? core::db::SqlValue(*undecryptable) : core::db::SqlValue(nullptr)}));
    });
  }
  const std::string kReceived = test_ulid(kIngestT0, 1);
  const std::string kOwn = test_ulid(kIngestT0, 2);
  const std::vector<Reaction> kMembersOnly{{"\U0001F44D", {kMlsUser, kMemberUser}, 2}};
};

TEST_F(ChannelReactionsTest, AChannelFirstKnownByItsIngestCountsItsGroupsMembers) {
  const auto result = store({item(kReceived, "message", framed_text("in the channel"), std::nullopt, 0, kChannel)});
  const auto* done = std::get_if<messages::BatchDone>(&result);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->outcomes.new_messages.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) + 1 FROM conversation_cache WHERE id = 'ch1'"), 1) << "the channel is not listed";
  EXPECT_EQ(shown(kReceived), kMembersOnly);
}

TEST_F(ChannelReactionsTest, TheSendersOwnDeviceCountsTheMembersOfTheChannelItMade) {
  // The creator's own message, as its outbox keeps it: the bytes it sealed with the group.
  insert_row(kOwn, kMlsUser, seal(framed_text("mine")), std::nullopt);
  EXPECT_EQ(shown(kOwn), kMembersOnly);
}

TEST_F(ChannelReactionsTest, APlaceholdersBytesNameNoGroup) {
  // Bytes nobody opened may name any group; a channel known only through them counts nobody.
  insert_row(kOwn, kMemberUser, seal(framed_text("unopened")), "failed");
  EXPECT_TRUE(shown(kOwn).empty());
}

}  // namespace
}  // namespace venlox::engine::testing
