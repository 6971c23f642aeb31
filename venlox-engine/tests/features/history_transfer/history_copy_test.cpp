// A whole copy between two devices of one account: device A holds a group channel of 2,500
// messages (some edited, some deleted, with receipts) and a direct message of 300; device B
// joined both later and holds placeholders for ten of them. Both roles run side by side until
// the transfer ends; B then holds A's every message as A has it.
#include <gtest/gtest.h>

#include <future>

#include "history_rows_fixture.hpp"
#include "two_device_transfer_fixture.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_support;

// Fills device A's database with messages whose fields all follow from a running number, gives
// device B a few rows under the same ids, and runs run_transfer for both roles at once. Groups,
// rows and the transfer itself are set up before either run starts, and the test thread reads the
// databases only after both futures have returned. The numbering in insert_source_messages fixes
// the counts checked at the end, so a change to its modulo rules also changes what the test must
// expect.
constexpr int kChannelMessages = 2'500;
constexpr int kDmMessages = 300;

class history_copy : public TwoDeviceTransferTest {
 protected:
  // Both members count from midnight, which is before the earliest direct message:
  // insert_source_messages stamps number 2,500 with 00:41:40 of the same day.
  void seed_dm(const std::string& id) {
    seed({{"conversations",
           {{{"id", id},
             {"kind", "dm"},
             {"roster",
              {{{"user_id", engine::testing::kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", engine::testing::kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  }
  // Message i gets the id message_id(i + 1) and is sent i seconds after midnight. Numbers 0 to
  // 2,499 go to the channel and 2,500 to 2,799 to the direct message.
  void insert_source_messages() {
    // One savepoint spans all 3,080 inserts (2,800 messages and 280 receipts). A failed ASSERT in
    // the loop returns before the commit.
    auto savepoint = core::db::Savepoint::begin(source_db(), "fill");
    ASSERT_TRUE(savepoint);
    for (int i = 0; i < kChannelMessages + kDmMessages; ++i) {
      const bool dm = i >= kChannelMessages;
      // Deleted numbers end in 7 (7, 57, up to 2,457: 50 messages) and edited ones end in 3 (3,
      // 43, up to 2,483: 63 messages), so no message is both.
      const bool deleted = !dm && i % 50 == 7;
      const bool edited = !dm && i % 40 == 3;
      const std::string id = message_id(static_cast<std::uint64_t>(i) + 1);
      const std::string content = fmt::format("message {} {}", i, edited ? "(edited)" : "");
      auto inserted = source_db().execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, received_at, edited_at, "
          "deleted_at) VALUES (?1, ?2, ?3, X'01', ?4, ?5, '2026-01-02 00:00:00', ?6, ?7)",
          {SqlValue(std::string_view(id)), SqlValue(dm ? "dm1" : "g1"),
           SqlValue(i % 3 == 0 ? std::string_view(engine::testing::kMlsUser) : std::string_view("u2")),
           deleted ? SqlValue(nullptr) : SqlValue(std::string_view(content)),
           SqlValue(std::string_view(fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", i / 3600, i / 60 % 60, i % 60))),
           edited ? SqlValue("2026-01-03T00:00:00.000Z") : SqlValue(nullptr),
           deleted ? SqlValue("2026-01-04T00:00:00.000Z") : SqlValue(nullptr)});
      ASSERT_TRUE(inserted) << inserted.error().display();
      // Every tenth message has a receipt: 250 in the channel and 30 in the direct message.
      if (i % 10 == 0) {
        ASSERT_TRUE(source_db().execute(
            "INSERT INTO message_receipt (message_id, reader_id, kind, at) VALUES (?1, 'u2', 'read', "
            "'2026-01-02T00:00:00.000Z')",
            {SqlValue(std::string_view(id))}));
      }
    }
    ASSERT_TRUE(savepoint->commit());
  }
  // Ten of the messages as B holds them: placeholders it could not read.
  void insert_receiver_placeholders() {
    for (int i = 0; i < 10; ++i) {
      // The numbers run 0, 263, 526 up to 2,367, and the ids use the same n + 1 rule as the
      // source, so each placeholder collides with a message that the copy brings. Its sent time is
      // midnight for all ten, while number 263 was really sent at 00:04:23, so the copy has to
      // replace more than the missing content.
      const int n = i * 263;
      auto inserted = receiver_db().execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at, undecryptable) VALUES (?1, ?2, "
          "'u2', X'02', '2026-01-01T00:00:00.000Z', 'failed')",
          {SqlValue(std::string_view(message_id(static_cast<std::uint64_t>(n) + 1))),
           SqlValue(n >= kChannelMessages ? "dm1" : "g1")});
      ASSERT_TRUE(inserted) << inserted.error().display();
    }
  }
  using Snapshot = std::vector<std::vector<std::optional<std::string>>>;
  // Ordering by id lets two snapshots be compared position by position. Null stays distinct from
  // empty text, so the missing content of a deleted message must arrive as null. The receive time
  // and the ciphertext are left out of the comparison.
  Snapshot snapshot(core::db::Connection& db) {
    auto statement = db.prepare(
        "SELECT id, conversation_id, sender_id, content, sent_at, edited_at, deleted_at FROM message ORDER BY id");
    EXPECT_TRUE(statement);
    Snapshot out;
    while (statement && *statement->step()) {
      std::vector<std::optional<std::string>> row;
      // The bound 7 is the number of columns selected above; the two must change together.
      for (int c = 0; c < 7; ++c) row.push_back(*statement->optional_text(c));
      out.push_back(std::move(row));
    }
    return out;
  }
};

TEST_F(history_copy, TheReceiverEndsWithEveryMessageOfTheSource) {
  seed_conversation("g1");
  ASSERT_NO_FATAL_FAILURE(seed_dm("dm1"));
  // A's groups stand at epoch 3; B joined them later, at epochs 2 and 1.
  ASSERT_NO_FATAL_FAILURE(hold_group_in(source_db(), "g1", 3));
  ASSERT_NO_FATAL_FAILURE(hold_group_in(source_db(), "dm1", 3));
  ASSERT_NO_FATAL_FAILURE(hold_group_in(receiver_db(), "g1"));
  ASSERT_NO_FATAL_FAILURE(hold_group_in(receiver_db(), "dm1"));
  ASSERT_NO_FATAL_FAILURE(insert_source_messages());
  ASSERT_NO_FATAL_FAILURE(insert_receiver_placeholders());
  ASSERT_NO_FATAL_FAILURE(open_transfer(
      {ReqConversation{.conversation_id = "g1", .mls_group_id = "g1", .join_generation = 0, .join_epoch = 2},
       ReqConversation{.conversation_id = "dm1", .mls_group_id = "dm1", .join_generation = 0, .join_epoch = 1, .is_dm = true}}));

  // Both runs are started before either is waited for, because each role needs the other's
  // progress to reach its end.
  auto source_run = boost::asio::co_spawn(runtime_.executor(), run_transfer(source(), std::string(kPairTransferId), ignoring_sink()),
                                          boost::asio::use_future);
  auto receiver_run = boost::asio::co_spawn(runtime_.executor(),
                                            run_transfer(receiver(), std::string(kPairTransferId), ignoring_sink()),
                                            boost::asio::use_future);
  // The roles wait for each other in backoff steps of at most 2 s; a stuck copy pauses itself.
  auto received = receiver_run.get();
  ASSERT_TRUE(received) << received.error().display();
  auto sent = source_run.get();
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(received->state, "completed") << received->error.value_or("");
  // The ten messages that B already held as placeholders count as copied rows too, hence the full
  // 2,800.
  EXPECT_EQ(received->rows_done, static_cast<std::uint64_t>(kChannelMessages + kDmMessages));
  if (sent->state != "completed") {
    // The source learns of the end from its next status read.
    auto again = run_on(source());
    ASSERT_TRUE(again);
    sent = again;
  }
  EXPECT_EQ(sent->state, "completed");

  // Taken after both runs have ended, so neither database is still changing under the comparison.
  const Snapshot expected = snapshot(source_db());
  const Snapshot got = snapshot(receiver_db());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "same id, conversation, sender, content, sent, edited and deleted times";
  auto left = receiver_db().query_optional_integer("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, 0) << "every placeholder healed";
  auto receipts = receiver_db().query_optional_integer("SELECT COUNT(*) FROM message_receipt WHERE kind = 'read'");
  ASSERT_TRUE(receipts && *receipts);
  // A holds 280 read receipts; the 250 of the channel stay behind and 300 / 10 = 30 arrive.
  EXPECT_EQ(**receipts, kDmMessages / 10) << "receipts of the direct message only";

  std::size_t completions = 0;
  on_world([&](testbed::DsWorld& world) {
    for (const auto& entry : world.security_events) {
      const auto& event = entry.at("event");
      if (event.value("kind", "") != "history_transfer_completed") continue;
      ++completions;
      EXPECT_EQ(event.value("metadata", ""), "via=link");
    }
  });
  // One event for the whole transfer, although two roles ran and the source may have run a second
  // time.
  EXPECT_EQ(completions, 1u);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
