// The receiver's import of one chunk: the rules a row must pass, what happens to a local row
// with the same id (a placeholder healed, a live copy blanked by a deletion, an unsent
// message and another conversation's row untouched), the receipts it keeps, and the whole
// chunk refused or found stale with nothing stored.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "history_rows_fixture.hpp"
#include "venlox/engine/history_transfer/chunk_import.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_support;

// The import takes a chunk's hash from its caller and stores it as the row's next chain value. It
// does not recompute it, so any recognisable 32 bytes will do here.
const crypto::Bytes kChunkHash(32, 0xab);

// Gives each test one incoming transfer "t1" and a set of conversations of which only "chan" and
// "dm" can receive rows; the others each fail one condition. The helpers build chunks for the
// place where the stored transfer row stands and read the results back through SQL.
class history_import : public HistoryRowsTest {
 protected:
  void SetUp() override {
    HistoryRowsTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    // What was requested, to be read beside the map below. "moved" was requested in g1 but the map
    // now has it in g2, "unheld" names the same group on both sides but that group is not held,
    // and "unmapped" has no entry in the map.
    req_ = request_for({ReqConversation{.conversation_id = "chan", .mls_group_id = "g1"},
                        ReqConversation{.conversation_id = "dm", .mls_group_id = "dm"},
                        ReqConversation{.conversation_id = "moved", .mls_group_id = "g1"},
                        ReqConversation{.conversation_id = "unheld", .mls_group_id = "g9"},
                        ReqConversation{.conversation_id = "unmapped", .mls_group_id = "g1"}});
    // The flag marks a direct conversation, the only kind whose receipts are kept; here that is
    // "dm". "other" is mapped and its group is held, but it was never requested.
    map_ = {{"chan", {"g1", false}}, {"dm", {"dm", true}}, {"moved", {"g2", false}}, {"unheld", {"g9", false}},
            {"other", {"g1", false}}};
    ASSERT_NO_FATAL_FAILURE(hold_group("g1"));
    ASSERT_NO_FATAL_FAILURE(hold_group("dm"));
    // Comes after req_ is filled, because the stored transfer is created from that request.
    ASSERT_NO_FATAL_FAILURE(insert_transfer(TransferRole::dst, req_));
  }
  // A row that passes every rule as long as its conversation is usable. Tests break or change
  // single fields of it, and the number ties id and content together, so wire(3) holds "text 3".
  static WireRow wire(std::uint64_t n, std::string conversation = "chan") {
    return WireRow{.id = message_id(n), .conversation_id = std::move(conversation), .sender_id = "u2",
                   .content = "text " + std::to_string(n), .sent_at = "2026-01-01T00:00:00.000Z",
                   .received_at = "2026-01-01T00:00:01.000Z"};
  }
  core::CoreResult<ImportOutcome> import(const ChunkPlain& chunk) {
    // The transfer row is read anew for each call, so consecutive imports in a test continue from
    // what the one before it stored.
    return import_chunk(db(), transfer_row(), req_.conversations, chunk, kChunkHash, map_, now_);
  }
  ChunkPlain chunk_of(std::vector<WireRow> rows, std::vector<WireReceipt> receipts = {}) {
    // The index is the row's next_index at the moment of the call. A chunk built before another
    // import is therefore out of place afterwards, unless the test sets its index by hand.
    return ChunkPlain{.transfer_id = "t1", .index = transfer_row().next_index, .rows = std::move(rows),
                      .receipts = std::move(receipts)};
  }
  // The column of the message with `id`; none when the value is NULL or there is no such row.
  std::optional<std::string> column(const std::string& id, std::string_view name) {
    // A column name cannot be bound as a parameter, so it is formatted into the statement; pass
    // only fixed names from the tests. The id is bound as a value.
    auto statement = db().prepare(fmt::format("SELECT {} FROM message WHERE id = ?1", name), {SqlValue(std::string_view(id))});
    EXPECT_TRUE(statement) << statement.error().display();
    if (!statement) return std::nullopt;
    auto stepped = statement->step();
    if (!stepped || !*stepped) return std::nullopt;
    auto value = statement->optional_text(0);
    EXPECT_TRUE(value) << value.error().display();
    return value ? *value : std::nullopt;
  }
  // Works because the id of an existing row is not NULL. For other columns an empty result does
  // not tell a NULL from a missing row.
  bool stored(const std::string& id) { return column(id, "id").has_value(); }

  Req req_;
  ConversationMap map_;
  // A fixed clock, midnight at the start of 2026-03-01, so that a received time can lie ahead of
  // the import whatever day the tests run.
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);
};

TEST_F(history_import, EveryRowRuleSkipsTheRowsThatBreakIt) {
  struct Case {
    const char* what;
    std::function<void(WireRow&)> change;
    bool accepted;
  };
  // Ids have 26 characters, so dropping one gives the 25 that are refused; U is not allowed in
  // them, while lower case is. Content may take 262,144 bytes, which is 256 KiB, and not one more.
  // Exactly one of content and deletion must be present. Five of the twenty cases are accepted.
  const std::vector<Case> cases = {
      {"a row as it should be", [](WireRow&) {}, true},
      {"an id of 25 characters", [](WireRow& r) { r.id.pop_back(); }, false},
      {"an id holding U", [](WireRow& r) { r.id[5] = 'U'; }, false},
      {"an id in lower case", [](WireRow& r) { for (auto& c : r.id) c = static_cast<char>(std::tolower(c)); }, true},
      {"an empty conversation id", [](WireRow& r) { r.conversation_id = ""; }, false},
      {"a received time of 129 bytes", [](WireRow& r) { r.received_at = std::string(129, '1'); }, false},
      {"an empty thread id", [](WireRow& r) { r.thread_id = ""; }, false},
      {"the sender \"sealed\"", [](WireRow& r) { r.sender_id = "sealed"; }, false},
      {"neither content nor deletion", [](WireRow& r) { r.content.reset(); }, false},
      {"both content and deletion", [](WireRow& r) { r.deleted_at = "2026-01-02T00:00:00Z"; }, false},
      {"a deletion without content", [](WireRow& r) { r.content.reset(); r.deleted_at = "2026-01-02T00:00:00Z"; }, true},
      {"262,144 bytes of content", [](WireRow& r) { r.content = std::string(262'144, 'x'); }, true},
      {"262,145 bytes of content", [](WireRow& r) { r.content = std::string(262'145, 'x'); }, false},
      {"a sent time that is a word", [](WireRow& r) { r.sent_at = "yesterday"; }, false},
      {"an edit time that is a word", [](WireRow& r) { r.edited_at = "later"; }, false},
      {"a database-form sent time", [](WireRow& r) { r.sent_at = "2026-01-01 00:00:00.250"; }, true},
      {"a conversation not requested", [](WireRow& r) { r.conversation_id = "other"; }, false},
      {"a conversation not in the map", [](WireRow& r) { r.conversation_id = "unmapped"; }, false},
      {"a conversation now in another group", [](WireRow& r) { r.conversation_id = "moved"; }, false},
      {"a group this device does not hold", [](WireRow& r) { r.conversation_id = "unheld"; }, false},
  };
  std::vector<WireRow> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own id, so no row meets another with the same id and each result can be
    // looked up separately.
    rows.push_back(wire(i + 1));
    cases[i].change(rows.back());
  }
  // All cases travel in one chunk, which shows that a row breaking a rule is left out by itself
  // and does not cost its neighbours or the chunk.
  auto outcome = import(chunk_of(rows));
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<ChunkImported>(*outcome));
  std::uint64_t accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(stored(rows[i].id), cases[i].accepted);
    if (cases[i].accepted) {
      ++accepted;
      EXPECT_EQ(column(rows[i].id, "origin"), "transfer");
      EXPECT_EQ(column(rows[i].id, "sent_at"), rows[i].sent_at) << "stored as received";
    }
  }
  const TransferLocalRow row = transfer_row();
  // Both counters have to move: 5 rows done and 15 skipped add up to the 20 sent, and the totals
  // of a final chunk are later checked against that sum.
  EXPECT_EQ(row.rows_done, accepted);
  EXPECT_EQ(row.rows_skipped, cases.size() - accepted);
  EXPECT_EQ(row.next_index, 1u);
  EXPECT_EQ(row.chunks_done, 1u);
  // The hash passed in is now the value the next chunk has to name as its predecessor.
  EXPECT_EQ(row.prev_hash, kChunkHash);
  // The five accepted rows share one conversation, which is listed once. Conversations whose rows
  // were all skipped do not appear.
  EXPECT_EQ(std::get<ChunkImported>(*outcome).conversation_ids, std::vector<std::string>{"chan"});
}

TEST_F(history_import, OnlyTheReceivedTimeIsNormalisedAndNeverLiesAhead) {
  struct Case {
    std::string received_at;
    std::string stored;
  };
  // In the first case 03:04:05.678 at +02:00 becomes 01:04:05 in UTC, with the fraction dropped.
  // The second is already in the stored form and stays as it is. The third lies a day after now_
  // and is brought back to now_.
  const std::vector<Case> cases = {{"2024-01-02T03:04:05.678+02:00", "2024-01-02 01:04:05"},
                                   {"2024-01-02 03:04:05", "2024-01-02 03:04:05"},
                                   {"2026-03-02T00:00:00Z", "2026-03-01 00:00:00"}};  // a day ahead of the import
  std::vector<WireRow> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back(wire(i + 1));
    rows.back().received_at = cases[i].received_at;
    // The same offset form as in the first case, but in sent_at, where it has to survive
    // untouched, offset and fraction included.
    rows.back().sent_at = "2024-01-02T03:04:05.678+02:00";
  }
  auto outcome = import(chunk_of(rows));
  ASSERT_TRUE(outcome && std::holds_alternative<ChunkImported>(*outcome));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].received_at);
    EXPECT_EQ(column(rows[i].id, "received_at"), cases[i].stored);
    EXPECT_EQ(column(rows[i].id, "sent_at"), "2024-01-02T03:04:05.678+02:00");
  }
  EXPECT_FALSE(parse_transfer_time("a word"));
  // The conversion by itself gives the value that the import stored in the first case. This pair
  // of calls gets no clock, so the limit to the present is applied elsewhere in the import.
  EXPECT_EQ(format_received_at(*parse_transfer_time("2024-01-02T03:04:05.678+02:00")), "2024-01-02 01:04:05");
}

TEST_F(history_import, ALocalRowWithTheSameIdChangesOnlyAsItMay) {
  // 1: a placeholder here; 2: another conversation's placeholder; 3: a live copy, transferred
  // live; 4: a live copy, transferred deleted; 5: this device's unsent message, transferred deleted.
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(1), .conversation_id = "chan", .content = std::nullopt,
                                          .undecryptable = "failed"}));
  // The incoming row with this id is for "chan". The local one belongs to "other", so the shared
  // id must not be enough to fill it.
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(2), .conversation_id = "other", .content = std::nullopt,
                                          .undecryptable = "failed"}));
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(3), .conversation_id = "chan", .content = "mine"}));
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(4), .conversation_id = "chan", .content = "mine"}));
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(5), .conversation_id = "chan", .content = "draft",
                                          .send_state = "pending"}));
  std::vector<WireRow> rows = {wire(1), wire(2), wire(3), wire(4), wire(5)};
  // rows[3] and rows[4] are messages 4 and 5. The pointers reach into the vector, so nothing may
  // be added to it inside this loop.
  for (auto* deleted : {&rows[3], &rows[4]}) {
    deleted->content.reset();
    deleted->deleted_at = "2026-01-05T00:00:00Z";
  }
  // Set on the row that meets the placeholder, to see that healing takes over the edit time along
  // with the content.
  rows[0].edited_at = "2026-01-01T00:00:09.000Z";
  auto outcome = import(chunk_of(rows));
  ASSERT_TRUE(outcome && std::holds_alternative<ChunkImported>(*outcome));

  // The placeholder takes the copy's text, loses its failure mark and is marked as transferred,
  // just like a row that was new.
  EXPECT_EQ(column(message_id(1), "content"), "text 1");
  EXPECT_EQ(column(message_id(1), "undecryptable"), std::nullopt);
  EXPECT_EQ(column(message_id(1), "origin"), "transfer");
  EXPECT_EQ(column(message_id(1), "edited_at"), "2026-01-01T00:00:09.000Z");
  EXPECT_EQ(column(message_id(2), "undecryptable"), "failed");
  EXPECT_EQ(column(message_id(2), "conversation_id"), "other");
  EXPECT_EQ(column(message_id(2), "origin"), std::nullopt);
  // Between two live versions the local one wins: "text 3" is dropped, and the missing origin
  // shows that the row was not touched.
  EXPECT_EQ(column(message_id(3), "content"), "mine");
  EXPECT_EQ(column(message_id(3), "origin"), std::nullopt);
  // A deletion does reach a live local copy: its content goes and the deletion time of the
  // transferred row is taken over.
  EXPECT_EQ(column(message_id(4), "content"), std::nullopt);
  EXPECT_EQ(column(message_id(4), "deleted_at"), "2026-01-05T00:00:00Z");
  // The same deletion does not reach a message that is still waiting to be sent; otherwise the
  // draft would be lost before it left the device.
  EXPECT_EQ(column(message_id(5), "content"), "draft");
  EXPECT_EQ(column(message_id(5), "send_state"), "pending");
  EXPECT_EQ(column(message_id(5), "deleted_at"), std::nullopt);
  // rows_done counts the rows that passed the rules, not those that changed something. Only
  // messages 1 and 4 were altered here, yet all five count.
  EXPECT_EQ(transfer_row().rows_done, 5u) << "every one of them counts as accepted";
}

TEST_F(history_import, AnEditThatArrivedBeforeTheMessageAppliesOnImport) {
  // An edit parked because its target is not stored yet. It names the conversation that wire(1)
  // uses, and its actor "u2" is also that row's sender.
  ASSERT_TRUE(db().execute(
      "INSERT INTO pending_message_change (envelope_id, target_id, conversation_id, kind, actor_id, content, seq) "
      "VALUES ('e1', ?1, 'chan', 'edit', 'u2', 'edited text', 1)",
      {SqlValue(std::string_view(message_id(1)))}));
  auto outcome = import(chunk_of({wire(1)}));
  ASSERT_TRUE(outcome && std::holds_alternative<ChunkImported>(*outcome));
  // Without the parked edit this would read "text 1". The edit is also removed from the waiting
  // table, so it cannot be applied a second time.
  EXPECT_EQ(column(message_id(1), "content"), "edited text");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 0);
}

TEST_F(history_import, ReceiptsAreKeptOnlyForThisChunksDirectMessages) {
  // This message is in a direct conversation and is stored, but it is not among the rows of the
  // chunk below, and that alone rules its receipt out.
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(9), .conversation_id = "dm"}));  // an earlier chunk's
  auto receipt = [](std::uint64_t n, std::string kind) {
    return WireReceipt{.message_id = message_id(n), .reader_id = "u2", .kind = std::move(kind),
                       .at = "2026-01-01T00:00:05.000Z"};
  };
  // Of the five receipts only the first is kept. "Read" is not a known kind because of its
  // capital, message 2 is in a group conversation, message 9 is not in this chunk, and the last
  // has a reader id of 129 bytes.
  const ChunkPlain chunk = chunk_of({wire(1, "dm"), wire(2, "chan")},
                                    {receipt(1, "delivered"), receipt(1, "Read"), receipt(2, "read"), receipt(9, "read"),
                                     WireReceipt{message_id(1), std::string(129, 'r'), "read", "2026-01-01"}});
  auto outcome = import(chunk);
  ASSERT_TRUE(outcome && std::holds_alternative<ChunkImported>(*outcome));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt"), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM message_receipt WHERE message_id = '{}' AND kind = 'delivered'",
                              message_id(1))),
            1);

  // With receipts turned off, none is kept.
  ASSERT_TRUE(db().execute("INSERT INTO preferences (preferences) VALUES ('{\"send_read_receipts\":false}')"));
  // The same kind of receipt that was kept above, again for a direct message in its own chunk, so
  // the preference is the only thing that can stop it. The count stays at 1.
  auto off = import(chunk_of({wire(3, "dm")}, {receipt(3, "delivered")}));
  ASSERT_TRUE(off && std::holds_alternative<ChunkImported>(*off));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt"), 1);
}

TEST_F(history_import, AFinalChunkWhoseTotalsDisagreeStoresNothing) {
  // Puts the transfer in mid-course without importing four chunks: 12 rows accounted for, and
  // chunk 4 is expected next.
  ASSERT_TRUE(db().execute(
      "UPDATE history_transfer_local SET rows_done = 10, rows_skipped = 2, next_index = 4 WHERE transfer_id = 't1'"));
  ChunkPlain chunk = chunk_of({wire(1), wire(2), wire(3)}, {WireReceipt{message_id(1), "u2", "read", "2026-01-01"}});
  // The row has 10 done and 2 skipped, and this chunk brings 3, which makes 15 and not 14. The 4
  // rows the source skipped are not part of total_rows.
  chunk.final = FinalInfo{.total_chunks = 5, .total_rows = 14, .source_skipped = 4, .deferred = {"a", "b"}};
  auto refused = import(chunk);
  // A refusal is a regular outcome and not an error of the call, so the result has to be present
  // before its kind is looked at.
  ASSERT_TRUE(refused) << refused.error().display();
  ASSERT_TRUE(std::holds_alternative<ChunkRejected>(*refused));
  EXPECT_EQ(std::get<ChunkRejected>(*refused).text, "final flag and final totals disagree");
  // The rows were judged before the totals could be compared, so nothing of them, nor of the
  // counters, may remain. That is also what lets the corrected chunk below go in at the same
  // index.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
  EXPECT_EQ(transfer_row().next_index, 4u);
  EXPECT_EQ(transfer_row().rows_done, 10u);

  chunk.final->total_rows = 15;
  auto imported = import(chunk);
  ASSERT_TRUE(imported && std::holds_alternative<ChunkImported>(*imported));
  const TransferLocalRow row = transfer_row();
  EXPECT_EQ(row.final_index, 4u);
  EXPECT_EQ(row.rows_done, 13u);
  // 2 skipped before, none in this chunk and 4 at the source make 6. The source's share is added
  // only now, after the totals were compared without it.
  EXPECT_EQ(row.rows_skipped, 6u) << "the source's skipped rows join on the final chunk";
  EXPECT_EQ(row.deferred_count, 2u);
}

TEST_F(history_import, AStaleChunkChangesNothing) {
  ChunkPlain ahead = chunk_of({wire(1)});
  ahead.index = 1;  // the row is at index 0
  ahead.estimated_total = 50;
  // The chunk claims index 1 while the row waits for 0. That makes it stale and not rejected, and
  // its estimate of 50 must not be stored either.
  auto stale = import(ahead);
  ASSERT_TRUE(stale && std::holds_alternative<ChunkStale>(*stale));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);

  ChunkPlain first = chunk_of({wire(1)});
  first.estimated_total = 7;
  ASSERT_TRUE(import(first));
  // Built after the first import, so it gets index 1 and is accepted. Its estimate of 99 is
  // ignored because it does not come with chunk 0.
  ChunkPlain second = chunk_of({wire(2)});
  second.estimated_total = 99;
  ASSERT_TRUE(import(second));
  EXPECT_EQ(transfer_row().estimated_total, 7u) << "only chunk 0 sets the estimate";

  // The next chunk has the right index, so the ended state of the transfer is the only reason for
  // it to be stale.
  ASSERT_TRUE(end_transfer_local(db(), "t1", TransferState::cancelled, std::nullopt));
  auto ended = import(chunk_of({wire(3)}));
  ASSERT_TRUE(ended && std::holds_alternative<ChunkStale>(*ended));
  EXPECT_FALSE(stored(message_id(3)));
}


// The search finds each copied message by the words it holds once the chunk is in: a new row,
// a placeholder healed, a row an edit parked here rewrote, and not a row copied as deleted
// or a live copy the copy blanked; a refused chunk leaves no words waiting.
TEST_F(history_import, TheSearchFindsTheChunksMessagesByTheirWordsAsStored) {
  // Three ids already have a history here: 2 is a placeholder to be healed, 5 is a live copy that
  // the chunk will blank, and 3 has an edit waiting for it. Ids 1 and 4 are new.
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(2), .conversation_id = "chan", .content = std::nullopt,
                                          .undecryptable = "failed"}));
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(5), .conversation_id = "chan", .content = "walrus mine"}));
  ASSERT_TRUE(db().execute(
      "INSERT INTO pending_message_change (envelope_id, target_id, conversation_id, kind, actor_id, content, seq) "
      "VALUES ('e1', ?1, 'chan', 'edit', 'u2', 'heron rewritten', 1)",
      {SqlValue(std::string_view(message_id(3)))}));
  auto holding = [](std::uint64_t n, std::string words) {
    WireRow row = wire(n);
    row.content = std::move(words);
    return row;
  };
  WireRow deleted = wire(4);
  deleted.content.reset();
  deleted.deleted_at = "2026-01-05T00:00:00Z";
  // A copy of the deleted row under the id of the live message, so the same deletion is tried once
  // on a new id and once on an existing text.
  WireRow blanking = deleted;
  blanking.id = message_id(5);
  auto outcome = import(chunk_of({holding(1, "walrus one"), holding(2, "walrus two"), holding(3, "walrus three"),
                                  deleted, blanking}));
  ASSERT_TRUE(outcome && std::holds_alternative<ChunkImported>(*outcome));

  auto found = [&](std::string_view word) {
    std::vector<std::string> ids;
    // The index knows a message only by its own key, so message_search_key leads from there to the
    // row of the message. Ordering by id makes the list comparable as a whole.
    auto statement = db().prepare(
        "SELECT m.id FROM message_fts f JOIN message_search_key k ON k.key = f.rowid "
        "JOIN message m ON m.rowid = k.message_rowid WHERE message_fts MATCH ?1 ORDER BY m.id",
        {SqlValue(word)});
    EXPECT_TRUE(statement) << statement.error().display();
    // The condition only guards against a statement that was not prepared. The loop itself ends at
    // the break, when there are no more rows or a step fails.
    while (statement) {
      auto stepped = statement->step();
      if (!stepped || !*stepped) break;
      ids.push_back(*statement->text(0));
    }
    return ids;
  };
  // Message 3 arrived as "walrus three" but is missing here, because the parked edit was applied
  // before its words were indexed. Message 5 lost its "walrus mine" to the deletion.
  EXPECT_EQ(found("walrus"), (std::vector<std::string>{message_id(1), message_id(2)}));
  EXPECT_EQ(found("heron"), (std::vector<std::string>{message_id(3)}));
  EXPECT_EQ(found("three"), std::vector<std::string>{}) << "the edit's words replace the copied ones";
  EXPECT_EQ(found("mine"), std::vector<std::string>{}) << "the blanked copy keeps no words";
  // Words may wait in either of these tables, so their counts are added. Zero means that the
  // import finished the indexing itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search_pending") + count("SELECT COUNT(*) FROM message_search_deferral"), 0);

  ChunkPlain refused = chunk_of({holding(6, "walrus six")});
  // 99 cannot match the six rows counted so far, so the chunk is refused after its row has already
  // been handled.
  refused.final = FinalInfo{.total_chunks = 2, .total_rows = 99};
  auto rejected = import(refused);
  ASSERT_TRUE(rejected && std::holds_alternative<ChunkRejected>(*rejected));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search_pending") + count("SELECT COUNT(*) FROM message_search_deferral"), 0);
  EXPECT_EQ(found("six"), std::vector<std::string>{});
}

// Chunks imported together land as if each had come alone: the row ends past the last one with
// its chain value and every chunk's counts, and a final chunk checks its totals against the
// rows of the chunks before it in the same transaction.
TEST_F(history_import, ChunksImportedTogetherLandAsEachWouldAlone) {
  // Three different values, so that prev_hash in the stored row tells which chunk came last.
  const crypto::Bytes first_hash(32, 0x01), second_hash(32, 0x02), last_hash(32, 0x03);
  WireRow unheld = wire(3, "unheld");
  ChunkPlain first = chunk_of({wire(1), wire(2, "dm")}, {WireReceipt{message_id(2), "u2", "delivered", "2026-01-01"}});
  first.estimated_total = 6;
  ChunkPlain second = chunk_of({unheld});
  // Nothing has been imported yet, so chunk_of gives every chunk index 0, and the later ones are
  // numbered by hand.
  second.index = 1;
  ChunkPlain last = chunk_of({wire(4), wire(5)}, {WireReceipt{message_id(2), "u2", "read", "2026-01-01"}});
  last.index = 2;
  // The total is reached over all three chunks: 2 rows, 1 that will be skipped and 2 more make 5.
  // Checked against the row as it stood before the call, it would not agree.
  last.final = FinalInfo{.total_chunks = 3, .total_rows = 5, .source_skipped = 1, .deferred = {"a"}};
  const std::vector<ChunkToImport> chunks = {{first, first_hash}, {second, second_hash}, {last, last_hash}};
  auto outcome = import_chunks(db(), transfer_row(), req_.conversations, chunks, map_, now_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<ChunkImported>(*outcome));
  EXPECT_EQ(std::get<ChunkImported>(*outcome).chunks, 3u);
  const TransferLocalRow row = transfer_row();
  EXPECT_EQ(row.next_index, 3u);
  EXPECT_EQ(row.chunks_done, 3u);
  EXPECT_EQ(row.prev_hash, last_hash);
  EXPECT_EQ(row.final_index, 2u);
  // Messages 1, 2, 4 and 5; message 3 belongs to the group that is not held.
  EXPECT_EQ(row.rows_done, 4u);
  EXPECT_EQ(row.rows_skipped, 2u) << "the unheld row and the source's own skipped one";
  EXPECT_EQ(row.estimated_total, 6u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE origin = 'transfer'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt WHERE kind = 'delivered'"), 1);
  // The read receipt in the last chunk is for message 2, which came with the first chunk. Being
  // imported in the same call does not make it one of the last chunk's rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt WHERE kind = 'read'"), 0)
      << "a chunk keeps only receipts of its own rows, as when it comes alone";
}

// A chunk refused after others, or one that does not follow them, stores nothing of its own
// and leaves the ones before it in; given first, it is refused with nothing stored, as alone.
TEST_F(history_import, AChunkRefusedAfterOthersLeavesThemInAndStoresNothing) {
  ChunkPlain first = chunk_of({wire(1)});
  ChunkPlain second = chunk_of({wire(2)});
  second.index = 1;
  ChunkPlain refused = chunk_of({wire(3)});
  refused.index = 2;
  // The three chunks bring one row each, so the sum is 3 and not 9.
  refused.final = FinalInfo{.total_chunks = 3, .total_rows = 9};
  const crypto::Bytes first_hash(32, 0x01), second_hash(32, 0x02);
  const std::vector<ChunkToImport> chunks = {{first, first_hash}, {second, second_hash}, {refused, kChunkHash}};
  auto outcome = import_chunks(db(), transfer_row(), req_.conversations, chunks, map_, now_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The outcome speaks of the chunks that went in and does not mention the refusal. The caller
  // sees from the count of 2 that it stopped early, and meets the refusal when that chunk comes
  // first.
  ASSERT_TRUE(std::holds_alternative<ChunkImported>(*outcome));
  EXPECT_EQ(std::get<ChunkImported>(*outcome).chunks, 2u);
  EXPECT_EQ(transfer_row().next_index, 2u);
  EXPECT_EQ(transfer_row().prev_hash, second_hash);
  EXPECT_TRUE(stored(message_id(2)));
  EXPECT_FALSE(stored(message_id(3)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search_pending") + count("SELECT COUNT(*) FROM message_search_deferral"), 0)
      << "no words left waiting";

  // Starts at the refused chunk. The row now stands at index 2, which is this chunk's index, so it
  // is judged on its totals and not found stale.
  auto again = import_chunks(db(), transfer_row(), req_.conversations, std::span(chunks).subspan(2), map_, now_);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(std::holds_alternative<ChunkRejected>(*again));
  EXPECT_EQ(std::get<ChunkRejected>(*again).text, "final flag and final totals disagree");
  EXPECT_FALSE(stored(message_id(3)));
  EXPECT_EQ(transfer_row().next_index, 2u);

  // A chunk that does not follow the one before it is left for a later import.
  ChunkPlain next = chunk_of({wire(6)});
  ChunkPlain gap = chunk_of({wire(7)});
  // next has index 2, so 3 would follow it; the gap chunk has 4.
  gap.index = next.index + 2;
  const std::vector<ChunkToImport> apart = {{next, first_hash}, {gap, second_hash}};
  auto followed = import_chunks(db(), transfer_row(), req_.conversations, apart, map_, now_);
  ASSERT_TRUE(followed && std::holds_alternative<ChunkImported>(*followed));
  // The gap ends the run and does not fail it: the chunk before it stays in, and the row waits for
  // index 3.
  EXPECT_EQ(std::get<ChunkImported>(*followed).chunks, 1u);
  EXPECT_TRUE(stored(message_id(6)));
  EXPECT_FALSE(stored(message_id(7)));
  EXPECT_EQ(transfer_row().next_index, 3u);
}

// A batch read ahead is taken only by a row standing where it begins, and once at most.
TEST_F(history_import, AReadAheadBatchIsTakenOnlyWhereTheRowStandsAndOnce) {
  // The row stands at index 8 with a known chain value. A batch has to match both of these to be
  // taken.
  ASSERT_TRUE(db().execute("UPDATE history_transfer_local SET next_index = 8, prev_hash = ?1 WHERE transfer_id = 't1'",
                           {SqlValue(core::db::Blob{kChunkHash})}));
  const TransferLocalRow row = transfer_row();
  // Builds four consecutive chunks, so a batch from 8 holds 8 to 11. The hashes are filler made
  // from the index; only first_index and prev_hash differ in a way the cases rely on.
  const auto batch_at = [](std::uint32_t first, crypto::Bytes chain) {
    ReadAhead ahead{.first_index = first, .prev_hash = std::move(chain)};
    for (std::uint32_t index = first; index < first + 4; ++index) {
      ahead.chunks.push_back(ReceivedChunk{.chunk = ChunkPlain{.transfer_id = "t1", .index = index},
                                           .hash = crypto::Bytes(32, static_cast<std::uint8_t>(index))});
    }
    return ahead;
  };
  struct Case {
    const char* what;
    std::optional<ReadAhead> ahead;
    std::vector<std::uint32_t> taken;
  };
  // Starting at 10 leaves 8 and 9 missing, and a batch from 4 ends at 7, behind the row. The
  // fourth case has the right index but would continue another chain. There is no partial use: a
  // batch is taken whole or not at all.
  const std::vector<Case> cases = {
      {"the row stands where the batch begins", batch_at(8, kChunkHash), {8, 9, 10, 11}},
      {"the import before it stored less", batch_at(10, kChunkHash), {}},
      {"the row stands past the batch", batch_at(4, kChunkHash), {}},
      {"the batch follows another chain value", batch_at(8, crypto::Bytes(32, 0xcd)), {}},
      {"nothing was read ahead", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because taking the batch empties the optional it is given, and the case itself is
    // const.
    std::optional<ReadAhead> ahead = c.ahead;
    std::vector<std::uint32_t> taken;
    for (const ReceivedChunk& item : take_read_ahead(ahead, row)) taken.push_back(item.chunk.index);
    EXPECT_EQ(taken, c.taken);
    // This holds for the refused batches too: one that does not fit is dropped and not kept for a
    // later row. The second call gets the same unchanged row, so it is the emptied optional that
    // makes it return nothing.
    EXPECT_FALSE(ahead) << "a read-ahead is spent by the cycle that meets it";
    EXPECT_TRUE(take_read_ahead(ahead, row).empty()) << "and never taken a second time";
  }
}

}  // namespace
}  // namespace venlox::engine::history_transfer
