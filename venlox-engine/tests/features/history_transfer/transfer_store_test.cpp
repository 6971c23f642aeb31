// The local record of history copies: decoding with its corrupt-row names and clamped
// counters, the strictly forward updated_at, ending all or nothing, acknowledgements, the one
// open receiving transfer, the listing and the clean-up after an unlock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../support/account_database_fixture.hpp"
#include "history_test_values.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;

using core::db::SqlValue;
using std::chrono::milliseconds;


class history_store : public testing::AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  void insert(std::string id, TransferRole role, TransferState state) {
    const bool open = is_open_state(state);
    NewTransferRow row{.transfer_id = std::move(id),
                       .role = role,
                       .peer_device_id = "d-peer",
                       .via = "sibling",
                       .state = state,
                       .req = kReq};
    if (open && role == TransferRole::dst) row.kem_sk = crypto::ByteView(kKemSk);
    if (open && role == TransferRole::src && state != TransferState::awaiting_approval) {
      row.transfer_key = crypto::ByteView(kKey);
    }
    auto inserted = insert_transfer_local(db(), row);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  void put_chunk(std::string_view id, std::int64_t idx) {
    const crypto::Bytes sealed(50, static_cast<std::uint8_t>(idx));
    ASSERT_TRUE(db().execute("INSERT INTO history_transfer_outgoing (transfer_id, idx, sealed) VALUES (?1, ?2, ?3)",
                             {SqlValue(id), SqlValue(idx), SqlValue(core::db::Blob{sealed})}));
  }
  void set(std::string_view id, std::string_view assignment, SqlValue value) {
    auto done = db().execute("UPDATE history_transfer_local SET " + std::string(assignment) + " = ?2 WHERE transfer_id = ?1",
                             {SqlValue(id), value});
    ASSERT_TRUE(done) << done.error().display();
  }
  TransferLocalRow load(std::string_view id) {
    auto row = load_transfer_local(db(), id);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().display());
    return row && *row ? std::move(**row) : TransferLocalRow{};
  }
  std::string updated_at(std::string_view id) {
    auto text = db().query_optional_text("SELECT updated_at FROM history_transfer_local WHERE transfer_id = ?1",
                                         {SqlValue(id)});
    return text && *text ? **text : std::string();
  }
  bool ack(std::string_view id, std::int64_t through) {
    auto changed = apply_transfer_ack(db(), id, through);
    EXPECT_TRUE(changed) << changed.error().display();
    return changed && *changed;
  }
  std::int64_t chunk_count(std::string_view id) {
    return **db().query_optional_integer("SELECT count(*) FROM history_transfer_outgoing WHERE transfer_id = ?1",
                                          {SqlValue(id)});
  }
};

api::UtcMillis millis(const std::string& text) { return *api::parse_rfc3339_millis(text); }

TEST_F(history_store, TouchesMoveUpdatedAtStrictlyForward) {
  insert("t1", TransferRole::src, TransferState::transferring);
  const auto now = std::chrono::system_clock::now();
  // Two touches within one millisecond are exactly 1 ms apart.
  ASSERT_TRUE(touch_transfer_local_at(db(), "t1", now));
  const std::string first = updated_at("t1");
  ASSERT_TRUE(touch_transfer_local_at(db(), "t1", now));
  const std::string second = updated_at("t1");
  EXPECT_EQ(millis(second) - millis(first), milliseconds(1)) << first << " " << second;
  ASSERT_EQ(second.size(), 24u) << second;
  EXPECT_EQ(second.back(), 'Z');
  EXPECT_EQ(second[19], '.');

  // A stored time in the future (a clock that went back) gives that time + 1 ms.
  set("t1", "updated_at", SqlValue(std::string_view("2099-05-01 10:00:00.250Z")));
  ASSERT_TRUE(touch_transfer_local(db(), "t1"));
  EXPECT_EQ(updated_at("t1"), "2099-05-01T10:00:00.251Z");

  // A stored text that is no time at all gives the current time.
  set("t1", "updated_at", SqlValue(std::string_view("yesterday")));
  ASSERT_TRUE(touch_transfer_local_at(db(), "t1", now));
  EXPECT_EQ(millis(updated_at("t1")), std::chrono::time_point_cast<milliseconds>(now));

  EXPECT_FALSE(touch_transfer_local(db(), "missing"));
}

TEST_F(history_store, EndingAnOpenTransferWipesItsKeysAndChunksTogether) {
  insert("t1", TransferRole::src, TransferState::transferring);
  put_chunk("t1", 0);
  put_chunk("t1", 1);
  set("t1", "error", SqlValue(std::string_view("earlier")));
  ASSERT_TRUE(end_transfer_local(db(), "t1", TransferState::cancelled, std::nullopt));
  TransferLocalRow row = load("t1");
  EXPECT_EQ(row.state, TransferState::cancelled);
  EXPECT_EQ(row.error, "earlier") << "no text given keeps the stored error";
  EXPECT_FALSE(row.transfer_key);
  EXPECT_FALSE(row.kem_sk);
  EXPECT_EQ(chunk_count("t1"), 0);

  insert("t2", TransferRole::dst, TransferState::paused);
  ASSERT_TRUE(end_transfer_local(db(), "t2", TransferState::failed, std::string("chunk 3 rejected: x")));
  row = load("t2");
  EXPECT_EQ(row.error, "chunk 3 rejected: x");
  EXPECT_FALSE(row.kem_sk);
}

TEST_F(history_store, EndingAnEndedTransferKeepsItsStateButDropsItsChunks) {
  insert("t1", TransferRole::src, TransferState::transferring);
  ASSERT_TRUE(end_transfer_local(db(), "t1", TransferState::completed, std::string("done")));
  const std::string before = updated_at("t1");
  put_chunk("t1", 4);  // left behind by an older build, say
  ASSERT_TRUE(end_transfer_local(db(), "t1", TransferState::failed, std::string("late")));
  TransferLocalRow row = load("t1");
  EXPECT_EQ(row.state, TransferState::completed);
  EXPECT_EQ(row.error, "done");
  EXPECT_EQ(chunk_count("t1"), 0);
  EXPECT_GT(millis(updated_at("t1")), millis(before));

  // A missing row fails (its touch finds nothing) and its stray chunks stay for the clean-up.
  put_chunk("ghost", 0);
  EXPECT_FALSE(end_transfer_local(db(), "ghost", TransferState::cancelled, std::nullopt));
  EXPECT_EQ(chunk_count("ghost"), 1);
}

TEST_F(history_store, AnEndedTransferNeverReopensAndNextIndexNeverGoesBack) {
  insert("t1", TransferRole::src, TransferState::transferring);
  ASSERT_TRUE(end_transfer_local(db(), "t1", TransferState::cancelled, std::nullopt));
  const std::string before = updated_at("t1");
  auto reopened = set_transfer_state(db(), "t1", false);
  ASSERT_FALSE(reopened);
  EXPECT_NE(reopened.error().display().find("history_transfer_local: an ended transfer never reopens"),
            std::string::npos)
      << reopened.error().display();
  EXPECT_EQ(load("t1").state, TransferState::cancelled);
  EXPECT_EQ(updated_at("t1"), before);

  insert("t2", TransferRole::src, TransferState::transferring);
  set("t2", "error", SqlValue(std::string_view("stalled")));
  ASSERT_TRUE(set_transfer_state(db(), "t2", true));
  EXPECT_EQ(load("t2").state, TransferState::paused);
  EXPECT_FALSE(load("t2").error);
  set("t2", "next_index", SqlValue(std::int64_t{3}));
  auto back = db().execute("UPDATE history_transfer_local SET next_index = 2 WHERE transfer_id = 't2'");
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().display().find("history_transfer_local: next_index only moves forward"), std::string::npos);
  EXPECT_FALSE(set_transfer_state(db(), "missing", true));
}

TEST_F(history_store, AcknowledgementsDropChunksAndRaiseTheCount) {
  insert("t1", TransferRole::src, TransferState::transferring);
  for (std::int64_t i = 0; i < 7; ++i) put_chunk("t1", i);
  const std::string before = updated_at("t1");
  EXPECT_FALSE(ack("t1", -1));
  EXPECT_EQ(chunk_count("t1"), 7);
  EXPECT_EQ(updated_at("t1"), before);

  ASSERT_TRUE(ack("t1", 4));
  EXPECT_EQ(load("t1").chunks_done, 5u);
  auto left = load_outgoing_chunks(db(), "t1");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].idx, 5u);
  EXPECT_EQ((*left)[1].idx, 6u);
  EXPECT_EQ((*left)[1].sealed, crypto::Bytes(50, 6));
  auto past_five = load_outgoing_chunks(db(), "t1", 5);
  ASSERT_TRUE(past_five);
  ASSERT_EQ(past_five->size(), 1u);
  EXPECT_EQ((*past_five)[0].idx, 6u);
  auto last = last_outgoing_index(db(), "t1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::optional<std::uint32_t>(6));
  auto none = last_outgoing_index(db(), "t2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nothing is stored for it";

  // Nothing left to drop and the count already past it: nothing changes, updated_at stays.
  const std::string after = updated_at("t1");
  EXPECT_FALSE(ack("t1", 3));
  EXPECT_EQ(updated_at("t1"), after);
  // Only chunks to drop (the count is already higher) still counts as a change.
  set("t1", "chunks_done", SqlValue(std::int64_t{9}));
  EXPECT_TRUE(ack("t1", 5));
  EXPECT_EQ(load("t1").chunks_done, 9u) << "chunks_done never goes down";
  EXPECT_EQ(chunk_count("t1"), 1);
}

TEST_F(history_store, OutOfRangeReadingsClampOrNameTheCorruptColumn) {
  insert("t1", TransferRole::src, TransferState::transferring);
  set("t1", "chunks_done", SqlValue(std::int64_t{5'000'000'000}));
  set("t1", "deferred_count", SqlValue(std::int64_t{5'000'000'000}));
  set("t1", "local_deferred", SqlValue(std::int64_t{5'000'000'000}));
  set("t1", "rows_done", SqlValue(std::int64_t{5'000'000'000}));
  TransferLocalRow row = load("t1");
  EXPECT_EQ(row.chunks_done, 4'294'967'295u);
  EXPECT_EQ(row.deferred_count, 0u);
  EXPECT_EQ(row.local_deferred, 0u);
  EXPECT_EQ(row.rows_done, 5'000'000'000u);
  EXPECT_EQ(row.prev_hash, crypto::Bytes(32, 0));
  EXPECT_EQ(row.transfer_key->view().size(), 32u);

  struct Case {
    const char* column;
    SqlValue value;
    const char* name;
  };
  const crypto::Bytes short_blob(31, 1);
  const std::vector<Case> cases = {
      {"role", SqlValue(std::string_view("SRC")), "role"},
      {"state", SqlValue(std::string_view("Paused")), "state"},
      {"next_index", SqlValue(std::int64_t{4'294'967'296}), "next_index"},
      {"final_index", SqlValue(std::int64_t{-1}), "final_index"},
  };
  for (const auto& c : cases) {
    insert("bad", TransferRole::src, TransferState::transferring);
    // The schema's CHECKs keep role and state to their texts; a damaged file is what gets past
    // them, so the test turns them off for its write.
    ASSERT_TRUE(db().exec("PRAGMA ignore_check_constraints = ON"));
    set("bad", c.column, c.value);
    ASSERT_TRUE(db().exec("PRAGMA ignore_check_constraints = OFF"));
    auto loaded = load_transfer_local(db(), "bad");
    ASSERT_FALSE(loaded) << c.column;
    EXPECT_EQ(loaded.error().display(), std::string("history transfer row is corrupt: ") + c.name);
    auto listed = list_transfer_local(db());
    ASSERT_FALSE(listed) << "one corrupt row fails the listing: " << c.column;
    ASSERT_TRUE(db().execute("DELETE FROM history_transfer_local WHERE transfer_id = 'bad'"));
  }
  insert("bad", TransferRole::src, TransferState::transferring);
  ASSERT_TRUE(db().exec("PRAGMA ignore_check_constraints = ON"));
  set("bad", "prev_hash", SqlValue(core::db::Blob{short_blob}));
  ASSERT_TRUE(db().exec("PRAGMA ignore_check_constraints = OFF"));
  EXPECT_EQ(load_transfer_local(db(), "bad").error().display(), "history transfer row is corrupt: prev_hash");
  ASSERT_TRUE(db().exec("PRAGMA ignore_check_constraints = ON"));
  set("bad", "transfer_key", SqlValue(core::db::Blob{short_blob}));
  ASSERT_TRUE(db().exec("PRAGMA ignore_check_constraints = OFF"));
  EXPECT_EQ(load_transfer_local(db(), "bad").error().display(), "history transfer row is corrupt: key");
  put_chunk("t1", 0);
  ASSERT_TRUE(db().execute("UPDATE history_transfer_outgoing SET idx = 4294967296 WHERE transfer_id = 't1'"));
  EXPECT_EQ(load_outgoing_chunks(db(), "t1").error().display(), "history transfer row is corrupt: outgoing idx");
  EXPECT_EQ(last_outgoing_index(db(), "t1").error().display(), "history transfer row is corrupt: outgoing idx");
  EXPECT_FALSE(*load_transfer_local(db(), "missing"));
}

TEST_F(history_store, OnlyOneReceivingTransferIsOpenAtATime) {
  insert("t1", TransferRole::dst, TransferState::paused);
  NewTransferRow second{.transfer_id = "t2", .role = TransferRole::dst, .peer_device_id = "d2", .via = "link",
                        .state = TransferState::awaiting_approval, .kem_sk = crypto::ByteView(kKemSk), .req = kReq};
  EXPECT_FALSE(insert_transfer_local(db(), second));
  // Open source transfers are not limited, and a replayed id is refused.
  insert("t3", TransferRole::src, TransferState::transferring);
  insert("t4", TransferRole::src, TransferState::transferring);
  NewTransferRow replay{.transfer_id = "t3", .role = TransferRole::src, .peer_device_id = "d2", .via = "link",
                        .state = TransferState::declined, .req = kReq};
  EXPECT_FALSE(insert_transfer_local(db(), replay));
  ASSERT_TRUE(end_transfer_local(db(), "t1", TransferState::completed, std::nullopt));
  auto again = insert_transfer_local(db(), second);
  EXPECT_TRUE(again) << again.error().display();
  // A source never holds a key-agreement secret, and an ended row holds no key.
  NewTransferRow source_secret{.transfer_id = "t5", .role = TransferRole::src, .peer_device_id = "d2", .via = "link",
                               .state = TransferState::transferring, .kem_sk = crypto::ByteView(kKemSk), .req = kReq};
  EXPECT_FALSE(insert_transfer_local(db(), source_secret));
  NewTransferRow ended_key{.transfer_id = "t6", .role = TransferRole::src, .peer_device_id = "d2", .via = "link",
                           .state = TransferState::declined, .transfer_key = crypto::ByteView(kKey), .req = kReq};
  EXPECT_FALSE(insert_transfer_local(db(), ended_key));
}

TEST_F(history_store, TheListingShowsTheTwentyLatestChanges) {
  for (int i = 0; i < 21; ++i) {
    const std::string id = fmt::format("t{:02}", i);
    insert(id, TransferRole::src, TransferState::declined);
    // t00..t19 a second apart; t20 shares t19's time, so the greater id comes first.
    set(id, "updated_at", SqlValue(std::string_view(fmt::format("2026-01-01T00:00:{:02}.000Z", std::min(i, 19)))));
  }
  auto listed = list_transfer_local(db());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ(listed->front().transfer_id, "t20");
  EXPECT_EQ((*listed)[1].transfer_id, "t19");
  EXPECT_EQ(listed->back().transfer_id, "t01") << "the oldest change is left out";
}

TEST_F(history_store, TheCleanUpDropsOldEndedRowsAndStrayChunksAndNamesOpenRowsOldestFirst) {
  auto age = [&](std::string_view id, std::string_view modifier, std::string_view column) {
    ASSERT_TRUE(db().execute("UPDATE history_transfer_local SET " + std::string(column) +
                                 " = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?2) WHERE transfer_id = ?1",
                             {SqlValue(id), SqlValue(modifier)}));
  };
  insert("ended-31", TransferRole::src, TransferState::completed);
  age("ended-31", "-31 days", "updated_at");
  insert("ended-29", TransferRole::src, TransferState::failed);
  age("ended-29", "-29 days", "updated_at");
  insert("open-new", TransferRole::src, TransferState::transferring);
  age("open-new", "-1 days", "created_at");
  insert("open-old", TransferRole::dst, TransferState::paused);
  age("open-old", "-90 days", "updated_at");
  age("open-old", "-90 days", "created_at");
  insert("open-mid", TransferRole::src, TransferState::awaiting_approval);
  age("open-mid", "-10 days", "created_at");
  put_chunk("open-new", 0);
  put_chunk("ended-29", 0);
  put_chunk("no-row", 0);

  const std::vector<std::string> open = prune_transfers(db());
  EXPECT_EQ(open, (std::vector<std::string>{"open-old", "open-mid", "open-new"}));
  EXPECT_FALSE(*load_transfer_local(db(), "ended-31"));
  EXPECT_TRUE(*load_transfer_local(db(), "ended-29"));
  EXPECT_TRUE(*load_transfer_local(db(), "open-old"));
  EXPECT_EQ(chunk_count("open-new"), 1);
  EXPECT_EQ(chunk_count("ended-29"), 0);
  EXPECT_EQ(chunk_count("no-row"), 0);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
