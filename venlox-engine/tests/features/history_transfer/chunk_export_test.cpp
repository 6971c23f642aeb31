// The source's data path: the plan (its stored form, its join points, a failed catch-up), the
// estimate, and the export of rows into chunks within the size limits, each sealed and stored
// with the row's advance; and the classes of an upload's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "history_rows_fixture.hpp"
#include "venlox/engine/history_transfer/chunk_export.hpp"
#include "venlox/engine/history_transfer/transfer_plan.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_support;

// Each test inserts its messages first, then calls start_source, then exports. The estimate is
// taken once inside start_source, so messages inserted later would not be counted in it.
class history_export : public HistoryRowsTest {
 protected:
  // The source's row for a plan of `eligible`, its estimate stored as fixing the plan does.
  void start_source(std::vector<std::string> eligible, std::int64_t retention_days = 0) {
    std::vector<ReqConversation> conversations;
    // Each conversation is given a group of the same name and no join point, since the export
    // tests set the plan directly and do not go through the eligibility check.
    for (const auto& id : eligible) conversations.push_back(ReqConversation{.conversation_id = id, .mls_group_id = id});
    req_ = request_for(conversations, retention_days);
    plan_ = Plan{.eligible = std::move(eligible)};
    ASSERT_NO_FATAL_FAILURE(insert_transfer(TransferRole::src, req_));
    auto estimate = estimate_transfer_rows(db(), req_, plan_.eligible);
    ASSERT_TRUE(estimate) << estimate.error().display();
    ASSERT_TRUE(db().execute("UPDATE history_transfer_local SET estimated_total = ?1 WHERE transfer_id = 't1'",
                             {SqlValue(*estimate)}));
  }
  // One export: the chunk it stored, opened and checked against the chain before it.
  ChunkPlain export_one() {
    // The row is read before the export because the export advances it. Its old next_index and
    // prev_hash are what the new chunk must carry, and they serve below to check and open it.
    const TransferLocalRow row = transfer_row();
    auto exported = export_next_chunk(db(), row, req_, plan_);
    EXPECT_TRUE(exported) << exported.error().display();
    // There are two ways to get no chunk: an error, or a success that stored nothing. Both are
    // recorded as failures and give an empty chunk, so the calling test goes on to its own checks.
    if (!exported || !*exported) {
      ADD_FAILURE() << "nothing exported";
      return {};
    }
    EXPECT_EQ((*exported)->index, row.next_index);
    auto stored = load_outgoing_chunks(db(), "t1");
    EXPECT_TRUE(stored && !stored->empty() && stored->back().sealed == (*exported)->sealed)
        << "the sealed bytes are stored before anything is sent";
    return open_test_chunk((*exported)->sealed, row.next_index, row.prev_hash);
  }
  std::vector<std::string> ids_of(const ChunkPlain& chunk) {
    std::vector<std::string> ids;
    for (const auto& row : chunk.rows) ids.push_back(row.id);
    return ids;
  }

  // start_source replaces both of these, so a test that wants another plan changes `plan_` after
  // that call.
  Req req_;
  Plan plan_;
};

TEST_F(history_export, AnEmptyPlanGivesOneFinalChunkWithItsTotals) {
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(1)}));  // in no eligible conversation
  ASSERT_NO_FATAL_FAILURE(start_source({}));
  // Set after start_source, which would otherwise overwrite it. Deferred conversations send no
  // rows; their ids travel in the final chunk.
  plan_.deferred = {"c9"};
  const ChunkPlain chunk = export_one();
  EXPECT_EQ(chunk.index, 0u);
  EXPECT_TRUE(chunk.rows.empty());
  ASSERT_TRUE(chunk.final);
  // The final chunk counts itself. Indexes start at 0, so a transfer of one chunk has total_chunks
  // 1, final_index 0 and next_index 1.
  EXPECT_EQ(chunk.final->total_chunks, 1u);
  EXPECT_EQ(chunk.final->total_rows, 0u);
  EXPECT_EQ(chunk.final->deferred, std::vector<std::string>{"c9"});
  EXPECT_EQ(chunk.estimated_total, 0u);
  const TransferLocalRow row = transfer_row();
  EXPECT_EQ(row.next_index, 1u);
  EXPECT_EQ(row.final_index, 0u);
  EXPECT_FALSE(row.cursor) << "the final chunk leaves the cursor as it was";
}

TEST_F(history_export, TwoThousandRowsFillAChunkAndTheNextExportGoesOnAfterThem) {
  // One row more than a chunk takes. The microsecond in the time rises with i, so every row has a
  // time of its own and the order is fixed.
  for (std::uint64_t i = 0; i < 2'001; ++i) {
    ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(i), .sent_at = fmt::format("2026-01-01T00:00:00.{:06}Z", i)}));
  }
  ASSERT_NO_FATAL_FAILURE(start_source({"c1"}));
  const ChunkPlain first = export_one();
  EXPECT_EQ(first.rows.size(), 2'000u);
  EXPECT_FALSE(first.final);
  EXPECT_EQ(first.estimated_total, 2'001u);
  const TransferLocalRow after_first = transfer_row();
  const WireRow& last = first.rows.back();
  // The cursor is the key of the last row taken: conversation, time and id as a JSON list. The
  // next export goes on with the first row after it.
  EXPECT_EQ(after_first.cursor, json_text_list({last.conversation_id, last.sent_at, last.id}));
  EXPECT_EQ(after_first.rows_done, 2'000u);

  const ChunkPlain second = export_one();
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_FALSE(second.estimated_total) << "only chunk 0 carries the estimate";
  std::vector<std::string> all = ids_of(first);
  all.push_back(second.rows[0].id);
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), 2'001u) << "no row is sent twice";
  // The final chunk comes by itself once no rows are left: 2,000 rows, then 1, then the totals,
  // which makes three chunks. The second chunk is not final although it took the last row.
  const ChunkPlain third = export_one();
  ASSERT_TRUE(third.final);
  EXPECT_EQ(third.final->total_rows, 2'001u);
  EXPECT_EQ(third.final->total_chunks, 3u);
}

// Two rows of 200,000 bytes fit under the budget of 524,288; a third would bring the contents
// alone to 600,000.
TEST_F(history_export, TheRowThatWouldCrossTheBudgetOpensTheNextChunk) {
  const std::string big(200'000, 'x');
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(i), .content = big,
                                            .sent_at = "2026-01-01T00:00:0" + std::to_string(i) + ".000Z"}));
  }
  ASSERT_NO_FATAL_FAILURE(start_source({"c1"}));
  const ChunkPlain first = export_one();
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{message_id(0), message_id(1)}));
  // The cursor stops at the last row that went in, not at the one that did not fit. Otherwise the
  // next export would start after message 2 and lose it.
  EXPECT_EQ(transfer_row().cursor, json_text_list({"c1", "2026-01-01T00:00:01.000Z", message_id(1)}));
  const ChunkPlain second = export_one();
  EXPECT_EQ(ids_of(second), std::vector<std::string>{message_id(2)});
  // A row put off to the next chunk is not a skipped one; that count is for rows that never
  // travel.
  EXPECT_EQ(transfer_row().rows_skipped, 0u);
}

TEST_F(history_export, ChunksWalkTheEligibleConversationsInOrderPastTheRowsThatStayBehind) {
  // c1 fills most of a first chunk, which ends inside c3; c2 lies between them and is not
  // asked for; in c3 five rows share each time, inserted from the highest id down. Unreadable
  // and unsent rows of either eligible conversation stay behind.
  std::vector<std::tuple<std::string, std::string, std::string>> expected;
  std::uint64_t next_id = 0;
  // Inserts a message and, if it should travel, notes its key in `expected`. The shared counter
  // gives each message its own id.
  auto add = [&](const std::string& conversation, const std::string& sent_at, bool travels, Message m = {}) {
    m.id = message_id(next_id++);
    m.conversation_id = conversation;
    m.sent_at = sent_at;
    insert_message(m);
    if (travels) expected.emplace_back(conversation, sent_at, m.id);
  };
  for (std::uint64_t i = 0; i < 1'900; ++i) {
    // 7,919 and 1,900 share no factor, so each of the 1,900 times occurs once but out of order: i
    // = 1 gives 319, i = 2 gives 638, i = 6 gives 14. Rows sent in the order of insertion would
    // fail the comparison.
    const std::string at = fmt::format("2026-01-01T00:00:00.{:06}Z", i * 7'919 % 1'900);
    // The two remainders never meet below 1,900, so 20 rows are unreadable and 22 unsent, which
    // leaves 1,858 of c1 to travel. With the 295 from c3 that is 2,153, more than one chunk takes.
    if (i % 97 == 5) {
      ASSERT_NO_FATAL_FAILURE(add("c1", at, false, {.content = std::nullopt, .undecryptable = "failed"}));
    } else if (i % 89 == 7) {
      ASSERT_NO_FATAL_FAILURE(add("c1", at, false, {.send_state = "pending"}));
    } else {
      ASSERT_NO_FATAL_FAILURE(add("c1", at, true));
    }
    // These rows have the same times as rows of c1, so a walk by time alone, without regard to the
    // conversation, would pick them up.
    if (i % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(add("c2", at, false));
    }
  }
  next_id = 10'000;
  for (std::uint64_t i = 300; i-- > 0;) {
    const std::string at = fmt::format("2026-01-01T00:00:00.{:06}Z", i / 5);
    ASSERT_NO_FATAL_FAILURE(add("c3", at, i % 61 != 3, i % 61 == 3 ? Message{.send_state = "failed"} : Message{}));
    // add() has just raised the counter by one, so taking two away lowers the id by one each turn,
    // from 10,000 down to 9,701. That stays well above the ids used for c1 and c2.
    next_id -= 2;
  }
  // Sorting by conversation, time and id gives the order the export must follow. The plan names c3
  // before c1 on purpose: its own order must not matter.
  std::sort(expected.begin(), expected.end());
  ASSERT_NO_FATAL_FAILURE(start_source({"c3", "c1"}));

  std::vector<std::tuple<std::string, std::string, std::string>> carried;
  std::vector<ChunkPlain> chunks;
  // final_index is tested for presence, since 0 is a valid index for a final chunk. The bound of
  // 10 ends the loop if no final chunk ever comes.
  while (!transfer_row().final_index && chunks.size() < 10) {
    chunks.push_back(export_one());
    for (const auto& row : chunks.back().rows) carried.emplace_back(row.conversation_id, row.sent_at, row.id);
  }
  ASSERT_GE(chunks.size(), 2u);
  ASSERT_FALSE(chunks.front().rows.empty());
  EXPECT_EQ(chunks.front().rows.back().conversation_id, "c3") << "the first chunk ends inside the second conversation";
  // Comparing the full lists shows a lost, repeated or misplaced row at once, also where a chunk
  // ends among rows of the same time.
  EXPECT_EQ(carried, expected);
  EXPECT_EQ(chunks.front().estimated_total, expected.size());
}

TEST_F(history_export, RowsPastTheirOwnLimitsAreSkippedAndRowsAtThemTaken) {
  // The content whose row encodes to exactly 524,288 bytes: escaped quotes count twice.
  WireRow probe{.id = message_id(1), .conversation_id = "c1", .sender_id = "u2", .content = "",
                .sent_at = "2026-01-01T00:00:01.000Z", .received_at = "2026-01-01 00:00:00"};
  // The size of the row with empty content; what is left of the budget is then filled by content
  // alone. The probe has the same id and times as message 1 below, so the sizes agree.
  const std::size_t fixed = encode_wire_row(probe)->size();
  const std::size_t wanted = kChunkBudget - fixed;
  // A quote takes two bytes once escaped, so half the wanted size in quotes fills it, and an odd
  // size gets one plain letter: 524,001 would be 262,000 quotes and one 'a'. The raw text thus
  // stays within the content limit of 262,144, and only the encoded size can rule the row out.
  const std::string oversized = std::string(wanted / 2, '"') + std::string(wanted % 2, 'a');
  probe.content = oversized;
  ASSERT_EQ(encode_wire_row(probe)->size(), kChunkBudget);
  struct Case {
    std::uint64_t n;
    std::string content;
    int receipts;
    bool taken;
  };
  // Each limit is tried from both sides: 65 receipts against 64, and 262,145 characters against
  // 262,144. For the encoded size, a row that fills the whole budget by itself is already too
  // large.
  const std::vector<Case> cases = {{1, oversized, 0, false},
                                   {2, "x", 65, false},
                                   {3, std::string(262'145, 'x'), 0, false},
                                   {4, "y", 64, true},
                                   {5, std::string(262'144, 'x'), 0, true}};
  for (const Case& c : cases) {
    const std::string id = message_id(c.n);
    ASSERT_NO_FATAL_FAILURE(insert_message({.id = id, .content = c.content,
                                            .sent_at = "2026-01-01T00:00:0" + std::to_string(c.n) + ".000Z",
                                            .received_at = "2026-01-01 00:00:00"}));
    // The numbers are padded to three digits so that text order equals number order: r002 comes
    // before r010.
    for (int r = 0; r < c.receipts; ++r) ASSERT_NO_FATAL_FAILURE(insert_receipt(id, fmt::format("r{:03}", r), "delivered"));
  }
  ASSERT_NO_FATAL_FAILURE(start_source({"c1"}));
  const ChunkPlain chunk = export_one();
  std::vector<std::string> taken;
  for (const Case& c : cases) {
    if (c.taken) taken.push_back(message_id(c.n));
  }
  // Skipping a row does not end the chunk: the first three are passed over and rows 4 and 5 still
  // travel together.
  EXPECT_EQ(ids_of(chunk), taken);
  ASSERT_EQ(chunk.receipts.size(), 64u) << "a skipped row's receipts stay behind";
  for (const auto& receipt : chunk.receipts) EXPECT_EQ(receipt.message_id, message_id(4));
  EXPECT_EQ(chunk.receipts.front().reader_id, "r000") << "receipts keep the reader order";
  const TransferLocalRow row = transfer_row();
  // Skipped rows are counted apart from those done, and the final chunk reports both numbers.
  EXPECT_EQ(row.rows_skipped, 3u);
  EXPECT_EQ(row.rows_done, 2u);
  const ChunkPlain final_chunk = export_one();
  ASSERT_TRUE(final_chunk.final);
  EXPECT_EQ(final_chunk.final->source_skipped, 3u);
  EXPECT_EQ(final_chunk.final->total_rows, 2u);
}

TEST_F(history_export, AnIndexSealedByAnotherWriterStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(1)}));
  ASSERT_NO_FATAL_FAILURE(start_source({"c1"}));
  // This copy keeps next_index 0 while the stored row moves on to 1, as if another writer had
  // sealed index 0 in between.
  const TransferLocalRow stale = transfer_row();
  ASSERT_TRUE(db().execute("UPDATE history_transfer_local SET next_index = 1 WHERE transfer_id = 't1'"));
  auto exported = export_next_chunk(db(), stale, req_, plan_);
  ASSERT_TRUE(exported) << exported.error().display();
  // Losing the index is a success without a chunk, not an error. Chunk, cursor and counters change
  // together or not at all, so the checks below find every one of them as it was.
  EXPECT_FALSE(*exported);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_transfer_outgoing"), 0);
  const TransferLocalRow row = transfer_row();
  EXPECT_EQ(row.next_index, 1u);
  EXPECT_FALSE(row.cursor);
  EXPECT_EQ(row.rows_done, 0u);
}

// The two messages are sent one second apart, so only the time of receipt can tell them apart. A
// row without that time is kept whatever the window.
TEST_F(history_export, ARetentionWindowLeavesOlderRowsOut) {
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(1), .sent_at = "2026-01-01T00:00:01.000Z",
                                          .received_at = std::nullopt}));
  // The time is worked out from the database's present clock, so the row is 31 days old whenever
  // the test runs. The result is an optional inside a result, hence the two checks and the double
  // dereference.
  auto aged = db().query_optional_text("SELECT datetime('now', '-31 days')");
  ASSERT_TRUE(aged && *aged);
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(2), .sent_at = "2026-01-01T00:00:02.000Z",
                                          .received_at = **aged}));
  // A retention of 0 means no window, so both rows travel; with 30 days the row of 31 days stays
  // out.
  for (const std::int64_t days : {0, 30}) {
    SCOPED_TRACE(days);
    // Each turn starts transfer t1 anew, so its row and the chunks of the turn before must go
    // first. The messages stay.
    ASSERT_TRUE(db().execute("DELETE FROM history_transfer_local"));
    ASSERT_TRUE(db().execute("DELETE FROM history_transfer_outgoing"));
    ASSERT_NO_FATAL_FAILURE(start_source({"c1"}, days));
    const ChunkPlain chunk = export_one();
    const std::vector<std::string> expected =
        days == 0 ? std::vector<std::string>{message_id(1), message_id(2)} : std::vector<std::string>{message_id(1)};
    EXPECT_EQ(ids_of(chunk), expected);
    // The estimate has to apply the same window as the export, or it would promise rows that never
    // come.
    EXPECT_EQ(chunk.estimated_total, expected.size());
  }
}

TEST_F(history_export, AStoredCursorThatIsNotThreeTextsFailsTheExport) {
  ASSERT_NO_FATAL_FAILURE(insert_message({.id = message_id(1)}));
  ASSERT_NO_FATAL_FAILURE(start_source({"c1"}));
  // In turn: two texts instead of three, an object, text after the list, and a number in third
  // place. Each must stop the export rather than make it start again from the first row.
  for (const std::string cursor : {R"(["c1","2026"])", R"({"a":"b"})", R"(["a","b","c"] x)", R"(["a","b",3])"}) {
    SCOPED_TRACE(cursor);
    ASSERT_TRUE(db().execute("UPDATE history_transfer_local SET cursor = ?1 WHERE transfer_id = 't1'",
                             {SqlValue(std::string_view(cursor))}));
    auto exported = export_next_chunk(db(), transfer_row(), req_, plan_);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().display(), "stored cursor is corrupt");
    EXPECT_EQ(count("SELECT COUNT(*) FROM history_transfer_outgoing"), 0);
  }
  // The stored cursor is still the last corrupt one, yet the error is about the key: the key is
  // checked before the cursor is read.
  TransferLocalRow keyless = transfer_row();
  keyless.transfer_key.reset();
  auto exported = export_next_chunk(db(), keyless, req_, plan_);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().display(), "transfer key missing");
}

TEST_F(history_export, ThePlanIsStoredCompactAndReadBackInEveryForm) {
  const Plan plan{.eligible = {"a", "b"}, .deferred = {"c"}};
  EXPECT_EQ(encode_plan(plan), R"({"eligible":["a","b"],"deferred":["c"]})");
  struct Case {
    const char* text;
    bool reads;
  };
  // Key order is free, unknown keys are skipped, and the array form holds the two lists in order.
  // A plan without its deferred list, with a key given twice, with a text in place of a list, or
  // with anything after it is refused.
  for (const Case c : {Case{R"({"deferred":["c"],"eligible":["a","b"]})", true},
                       Case{R"({"eligible":["a","b"],"deferred":["c"],"later":1})", true},
                       Case{R"([["a","b"],["c"]])", true},
                       Case{R"({"eligible":["a","b"]})", false},
                       Case{R"({"eligible":["a","b"],"eligible":[],"deferred":["c"]})", false},
                       Case{R"({"eligible":"a","deferred":["c"]})", false},
                       Case{R"({"eligible":["a","b"],"deferred":["c"]} [])", false}}) {
    SCOPED_TRACE(c.text);
    auto read = decode_plan(c.text);
    ASSERT_EQ(read.has_value(), c.reads);
    if (c.reads) { EXPECT_EQ(*read, plan); }
  }
}

TEST_F(history_export, APlanTakesOnlyConversationsWhoseGroupReachedTheJoinPoint) {
  struct Position {
    GroupPosition local;
    bool eligible;
  };
  // Generation is compared first and epoch only when generations are equal: (3, 0) reaches (2, 11)
  // despite its lower epoch, and (1, 99) does not.
  for (const Position p : {Position{{2, 10}, false}, Position{{2, 11}, true}, Position{{3, 0}, true},
                           Position{{1, 99}, false}}) {
    SCOPED_TRACE(fmt::format("({}, {})", p.local.generation, p.local.epoch));
    EXPECT_EQ(position_reaches(p.local, 2, 11), p.eligible);
  }
  // Requested in descending order; "gone" is not in the map, "moved" now lives in another group.
  const Req req = request_for({ReqConversation{.conversation_id = "z-late", .mls_group_id = "g1", .join_generation = 2, .join_epoch = 11},
                               ReqConversation{.conversation_id = "y-chan", .mls_group_id = "g1", .join_generation = 2, .join_epoch = 3},
                               ReqConversation{.conversation_id = "x-dm", .mls_group_id = "x-dm"},
                               ReqConversation{.conversation_id = "moved", .mls_group_id = "g-old"},
                               ReqConversation{.conversation_id = "gone", .mls_group_id = "g1"},
                               ReqConversation{.conversation_id = "w-unheld", .mls_group_id = "g2"}});
  const ConversationMap map = {{"z-late", {"g1", false}}, {"y-chan", {"g1", false}}, {"x-dm", {"x-dm", true}},
                               {"moved", {"g-new", false}}, {"w-unheld", {"g2", false}}};
  // Group g1 stands at (2, 10), which is enough for y-chan, joined at (2, 3), but not for z-late,
  // joined at (2, 11). One group can thus have conversations on both sides. g2 passed its check
  // but has no local position, so w-unheld is deferred.
  const std::map<std::string, GroupCheck> checks = {{"g1", GroupCheck{true, GroupPosition{2, 10}}},
                                                    {"x-dm", GroupCheck{true, GroupPosition{0, 0}}},
                                                    {"g2", GroupCheck{true, std::nullopt}}};
  const Plan plan = settle_plan(draft_plan(req, map), checks);
  // Both lists come out sorted by id although the request ran the other way. "gone" is in neither:
  // a conversation the map does not know is left out, not deferred.
  EXPECT_EQ(plan.eligible, (std::vector<std::string>{"x-dm", "y-chan"}));
  EXPECT_EQ(plan.deferred, (std::vector<std::string>{"moved", "w-unheld", "z-late"}));
}

TEST_F(history_export, AFailedCatchUpDefersItsWholeGroupWithOneLogLine) {
  ASSERT_NO_FATAL_FAILURE(hold_group("g1"));
  ASSERT_NO_FATAL_FAILURE(hold_group("dm1"));
  const Req req = request_for({ReqConversation{.conversation_id = "c1", .mls_group_id = "g1"},
                               ReqConversation{.conversation_id = "c2", .mls_group_id = "g1"},
                               ReqConversation{.conversation_id = "dm1", .mls_group_id = "dm1"}});
  const ConversationMap map = {{"c1", {"g1", false}}, {"c2", {"g1", false}}, {"dm1", {"dm1", true}}};
  // Takes the place of the real catch-up, so the test decides which group fails. The failure of g1
  // must not fail the plan: dm1 is still settled as usual.
  GroupIngest ingest = [](std::shared_ptr<core::AppState>, std::string group_id,
                          std::string) -> asio::awaitable<core::CoreResult<void>> {
    if (group_id == "g1") co_return std::unexpected(core::CoreError::message("the service is away"));
    co_return core::CoreResult<void>{};
  };
  auto plan = run(plan_from_map(state_, "u1", req, map, ingest));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->eligible, std::vector<std::string>{"dm1"});
  EXPECT_EQ(plan->deferred, (std::vector<std::string>{"c1", "c2"}));
  const std::string line = "[history-transfer] catch-up of g1 failed; its conversations are deferred: the service is away";
  const std::string log = log_text();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and the last find agree only if the line occurs once, though two conversations, c1
  // and c2, depend on g1.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the group";
  // g1 is held at (0, 0), and its conversations ask for no join point. They are deferred because
  // of the failed catch-up and not because of their position. A group that is not held has no
  // position at all.
  EXPECT_EQ(local_group_position(db(), "g1"), (GroupPosition{0, 0}));
  EXPECT_EQ(local_group_position(db(), "absent"), std::nullopt);
}

TEST_F(history_export, AnUploadAnswerFallsIntoOneOfFourClasses) {
  using core::RawDsAnswer;
  const std::string_view path = core::kHistoryChunkPutPath;
  struct Case {
    RawDsAnswer raw;
    std::size_t answer_class;  // index in PutAnswer
    std::string carried;
  };
  // A 409 has two meanings, told apart by its text: only the lower-case "different bytes" makes it
  // a refusal, which keeps the text. Any other 409 falls into the same class as 429, "Different
  // Bytes" included, since case counts.
  const std::vector<Case> cases = {
      {{200, R"({"acked_through":3,"extra":true})", ""}, 0, "3"},
      {{409, "index 2: different bytes at index 2", ""}, 2, "index 2: different bytes at index 2"},
      {{409, "window full", ""}, 1, ""},
      {{409, "Different Bytes", ""}, 1, ""},
      {{429, "", ""}, 1, ""},
      {{404, "", ""}, 3, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.status);
    auto classified = core::classify_history_answer<core::PutChunkResponse>(path, c.raw);
    ASSERT_TRUE(classified) << classified.error().display();
    const PutAnswer answer = classify_put_answer(*classified);
    ASSERT_EQ(answer.index(), c.answer_class);
    if (const auto* stored = std::get_if<PutStored>(&answer)) {
      EXPECT_EQ(std::to_string(stored->acked_through), c.carried);
    }
    if (const auto* refused = std::get_if<PutRefused>(&answer)) { EXPECT_EQ(refused->text, c.carried); }
  }
  // A 200 must carry acked_through. Without it the answer is a decode error and never reaches
  // classify_put_answer.
  auto missing = core::classify_history_answer<core::PutChunkResponse>(path, RawDsAnswer{200, "{}", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("ds_post /v1/history-transfer/chunk/put decode: "))
      << missing.error().display();
  // A status outside the four classes, such as 503, is returned as an error with its reason and
  // body instead of being fitted into one of them.
  auto busy = core::classify_history_answer<core::PutChunkResponse>(path, RawDsAnswer{503, "busy", ""});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "/v1/history-transfer/chunk/put failed (503 Service Unavailable): busy");
}

}  // namespace
}  // namespace venlox::engine::history_transfer
