/*
 * Runs real SQL against a keyed database file and checks what the constraints, triggers and search
 * index make of it. Writing a message fires triggers that put its words in message_fts and link
 * the index key to the message rowid in message_search_key, and searches join back through that
 * link. Tests of older layouts first build the old state by hand, then close and open the file,
 * because opening is the step that replaces it. A replaced index starts empty: the backfill must
 * then run in chunks until one reports no work, and be finished after that. Deferred indexing is
 * the other delayed path, and it has to be closed inside the transaction that began it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include <fmt/core.h>

#include "db_test_support.hpp"
#include "state_lock_holder.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"

using namespace venlox::core;
using namespace venlox::core::db;
using namespace dbtest;

namespace {

class Schema : public OpenedDatabase {
 protected:
  void SetUp() override { open_database("schema-", 5); }
  CoreResult<std::int64_t> run(std::string_view sql) { return c().execute(sql); }
  // Every message gets the same sender, conversation and date, so tests that depend on those
  // values write their own INSERT or update the row afterwards.
  void insert_message(std::string_view id, std::string_view content) {
    ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                            "VALUES (?1, 'c', 's', x'', ?2, '2026-01-01')",
                            {id, content}));
  }
  std::int64_t matches(std::string_view query) {
    // The first dereference takes the value out of the result, the second out of the optional. A
    // count yields a row even when nothing matches, so no match reads as 0.
    return **c().query_optional_integer("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1", {query});
  }
  void reopen() {
    // The old connection is closed before the new one opens, so the open steps run on a file this
    // test no longer has in use. The directory, user and key must equal those of SetUp, or the
    // same data would not come back.
    conn_.reset();
    auto conn = open_local_database(dir_, "u1", key_of(5), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    conn_.emplace(std::move(*conn));
  }
};

TEST_F(Schema, CheckConstraintsAndTriggerAborts) {
  struct Refused {
    const char* sql;
    const char* message_part;
  };
  // This row makes both UPDATE cases below meaningful: next_index 4 is a step back from 5, and
  // 'transferring' would reopen a transfer that is already 'completed'.
  ASSERT_TRUE(run("INSERT INTO history_transfer_local (transfer_id, role, peer_device_id, via, state, req, next_index) "
                  "VALUES ('t1', 'dst', 'd', 'link', 'completed', x'00', 5)"));
  // The four inserts fail on combinations of columns, such as a pending send with NULL content or
  // an undecryptable message that still has text. The two updates fail on trigger messages
  // instead.
  const std::vector<Refused> refused = {
      {"INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, send_state) "
       "VALUES ('a', 'c', 's', x'', NULL, '1', 'pending')",
       "CHECK constraint failed"},
      {"INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, undecryptable) "
       "VALUES ('b', 'c', 's', x'', 'text', '1', 'failed')",
       "CHECK constraint failed"},
      {"INSERT INTO pending_message_change (envelope_id, target_id, conversation_id, kind, actor_id) "
       "VALUES ('e', 't', 'c', 'edit', 'a')",
       "CHECK constraint failed"},
      {"INSERT INTO pending_message_change (envelope_id, target_id, conversation_id, kind, actor_id) "
       "VALUES ('e', 't', 'c', 'tombstone', 'a')",
       "CHECK constraint failed"},
      {"UPDATE history_transfer_local SET next_index = 4 WHERE transfer_id = 't1'",
       "history_transfer_local: next_index only moves forward"},
      {"UPDATE history_transfer_local SET state = 'transferring' WHERE transfer_id = 't1'",
       "history_transfer_local: an ended transfer never reopens"},
  };
  for (const auto& r : refused) {
    auto result = run(r.sql);
    ASSERT_FALSE(result) << r.sql;
    // Matching the message text proves that the intended rule refused the statement. A misspelt
    // column would also fail, but with another message.
    EXPECT_NE(result.error().text().find(r.message_part), std::string::npos) << result.error().text();
  }
  // The completed t1 does not stand in the way of a new transfer with the same role, peer and via.
  // Once t2 is paused, though, a further transferring row with those values is refused.
  ASSERT_TRUE(run("INSERT INTO history_transfer_local (transfer_id, role, peer_device_id, via, state, req) "
                  "VALUES ('t2', 'dst', 'd', 'link', 'paused', x'00')"));
  EXPECT_FALSE(run("INSERT INTO history_transfer_local (transfer_id, role, peer_device_id, via, state, req) "
                   "VALUES ('t3', 'dst', 'd', 'link', 'transferring', x'00')"));
}

TEST_F(Schema, ReceiptsAndKeyChangeNotices) {
  // Only a read receipt is written, and a delivered one with the same time T1 must appear beside
  // it, since a message that was read has also arrived.
  ASSERT_TRUE(run("INSERT INTO message_receipt VALUES ('m', 'r', 'read', 'T1')"));
  EXPECT_EQ(count("SELECT count(*) FROM message_receipt WHERE kind = 'delivered' AND at = 'T1'"), 1);
  ASSERT_TRUE(run("INSERT INTO message_receipt VALUES ('m2', 'r', 'delivered', 'T0')"));
  // Here the delivered receipt exists first, so the read at T5 must leave its time at T0 and not
  // move it to T5.
  ASSERT_TRUE(run("INSERT INTO message_receipt VALUES ('m2', 'r', 'read', 'T5')"));
  EXPECT_EQ(**c().query_optional_text("SELECT at FROM message_receipt WHERE message_id = 'm2' AND kind = 'delivered'"),
            "T0");

  ASSERT_TRUE(run("INSERT INTO contact_verification (peer_user_id, account_id_pub, identity_version) "
                  "VALUES ('p', x'01', 1)"));
  // Writing the same key again is an update but no change, so no notice may result from it.
  ASSERT_TRUE(run("UPDATE contact_verification SET account_id_pub = x'01'"));
  EXPECT_EQ(count("SELECT count(*) FROM key_change_notice"), 0);
  // The notice records the key that was replaced, x'01', and not the new x'02'.
  ASSERT_TRUE(run("UPDATE contact_verification SET account_id_pub = x'02'"));
  EXPECT_EQ(count("SELECT count(*) FROM key_change_notice WHERE old_account_id_pub = x'01'"), 1);
}

TEST_F(Schema, ClearingContentClearsPreviewOriginAndSearchEntry) {
  ASSERT_TRUE(run("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, link_preview, "
                  "forward_origin) VALUES ('m', 'c', 's', x'', 'hello kiwi', '1', '{}', '{}')"));
  EXPECT_EQ(matches("kiwi"), 1);
  // The statement names content alone, so the preview, the origin and the index entry can only be
  // cleared by the database itself.
  ASSERT_TRUE(run("UPDATE message SET content = NULL WHERE id = 'm'"));
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE link_preview IS NULL AND forward_origin IS NULL"), 1);
  EXPECT_EQ(matches("kiwi"), 0);
}

TEST_F(Schema, SearchTriggersFollowEditsSoftDeletesAndReplacement) {
  insert_message("a", "caf\u00e9 au lait");
  insert_message("b", R"({"_txt":"report","_att":[{"name":"q3.pdf"}]})");
  // The search word has no accent: the tokenizer folds diacritics, so the stored accented word is
  // found by its plain form.
  EXPECT_EQ(matches("cafe"), 1);
  // Message b has an attachment, and its search text therefore carries the marker word that makes
  // attachments searchable.
  EXPECT_EQ(matches("zzvenloxatt"), 1);
  ASSERT_TRUE(run("UPDATE message SET content = 'tea' WHERE id = 'a'"));
  EXPECT_EQ(matches("cafe"), 0);
  EXPECT_EQ(matches("tea"), 1);
  // A soft delete keeps the row and its content, so the index entry has to go because of
  // deleted_at alone.
  ASSERT_TRUE(run("UPDATE message SET deleted_at = 'now' WHERE id = 'a'"));
  EXPECT_EQ(matches("tea"), 0);
  // A REPLACE removes the old row through the delete trigger, never leaving a stale entry.
  ASSERT_TRUE(c().execute("INSERT OR REPLACE INTO message (id, conversation_id, sender_id, ciphertext, content, "
                          "sent_at) VALUES ('b', 'c', 's', x'', 'fresh words', '1')"));
  // SQLite fires delete triggers for a REPLACE only while recursive_triggers is on, so this
  // expectation also depends on that connection setting.
  EXPECT_EQ(matches("report"), 0);
  EXPECT_EQ(matches("fresh"), 1);
  EXPECT_TRUE(search_index_integrity_check(c()));

  // A row that was never indexed (the index was emptied) deletes cleanly.
  ASSERT_TRUE(run("INSERT INTO message_fts (message_fts) VALUES ('delete-all')"));
  // A contentless FTS5 index must be told exactly which words to remove. Removing words it does
  // not hold would put it out of step, which the integrity check afterwards would show.
  ASSERT_TRUE(run("DELETE FROM message WHERE id = 'b'"));
  EXPECT_TRUE(search_index_integrity_check(c()));
}

TEST_F(Schema, ColumnAdditionsToleratePresentColumnsAndUpgradeOldTables) {
  EXPECT_TRUE(add_missing_columns(c()));  // every column already there
  // A bare connection skips the steps of open_local_database, so the test can call them one at a
  // time on a table that lacks the newer columns.
  auto old = Connection::open(":memory:");
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->exec("CREATE TABLE message (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, sender_id TEXT NOT "
                        "NULL, ciphertext BLOB NOT NULL, content TEXT, reply_to_id TEXT, sent_at TEXT NOT NULL, "
                        "received_at TEXT NOT NULL DEFAULT (datetime('now')), delivered INTEGER NOT NULL DEFAULT 0, "
                        "edited_at TEXT, deleted_at TEXT);"
                        "CREATE INDEX idx_message_conversation ON message (conversation_id);"));
  ASSERT_TRUE(add_missing_columns(*old));
  ASSERT_TRUE(apply_schema(*old));  // idx_message_thread needs thread_id, added first
  // The build gets a lock file of its own that nobody else holds, so it has no reason to put the
  // work off.
  StateLock lock(dir_ / "other.lock");
  LogCapture log("index-build");
  build_message_indexes(*old, lock);
  EXPECT_EQ(**old->query_optional_integer("SELECT count(*) FROM sqlite_master WHERE name IN "
                                          "('idx_message_conversation_order_v2', 'idx_message_conversation_thread', "
                                          "'idx_message_origin_source')"),
            3);
  // The old single-column index created above has to be gone once the newer ones are in place.
  EXPECT_EQ(**old->query_optional_integer("SELECT count(*) FROM sqlite_master WHERE name = 'idx_message_conversation'"),
            0);
  EXPECT_TRUE(log.contains("[db] message indexes built in "));
}

TEST_F(Schema, IndexBuildWaitsForTheStateLockHeldByAnotherProcess) {
  // Without a missing index the build would have nothing to do, and the count of 0 below could not
  // show that it was skipped.
  ASSERT_TRUE(run("DROP INDEX idx_message_origin_source"));
  const fs::path held_dir = dir_ / "held";
  fs::create_directories(held_dir);
  // Killed and reaped when the test ends on any path, a failed assertion included.
  OtherProcess other(held_dir);
  LogCapture log("index-held");
  // The lock lies in the directory given to the other process, so both compete for the same file
  // and this side finds it taken.
  StateLock mine(held_dir / "state.lock");
  build_message_indexes(c(), mine);
  EXPECT_TRUE(log.contains("[db] another process holds the state lock; message indexes on a later open"));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'idx_message_origin_source'"), 0);
  other.release();
  // Putting the build off is not final: the same call with the same lock object succeeds once the
  // other process has let go.
  build_message_indexes(c(), mine);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'idx_message_origin_source'"), 1);
}

TEST_F(Schema, OutboxClaimsAndOrphanAttachments) {
  const std::string mine = init_outbox_holder_id();
  EXPECT_EQ(mine.size(), 4u + 26u);
  // The id stays the same within the process. The claim stored for k3 below relies on that,
  // because it must be recognised as our own and survive.
  EXPECT_EQ(mine, init_outbox_holder_id());
  // The last value of each row is far ahead, except for 'expired'. Only k1 is released, so the
  // holder decides and not the time: k1 belongs to another app: holder, k2 to a bot: one, and k3
  // to this process.
  ASSERT_TRUE(c().execute("INSERT INTO outbox_claim VALUES ('k1', 'app:01OLDRUN0000000000000000', 9e15), "
                          "('k2', 'bot:01OTHER000000000000000000', 9e15), ('k3', ?1, 9e15), ('held', 'x:1', 9e15), "
                          "('expired', 'x:1', 1)",
                          {std::string_view(mine)}));
  EXPECT_EQ(*release_stale_outbox_claims(c()), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_claim WHERE key = 'k1'"), 0);
  // An attachment lives as long as a current claim bears its message_id. 'expired' has a claim
  // that has run out and 'orphan' has none, so two rows are swept and 'held' remains.
  for (const char* id : {"held", "expired", "orphan"})
    ASSERT_TRUE(c().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                            "VALUES (?1, 0, 'f', 't', x'00')",
                            {std::string_view(id)}));
  EXPECT_EQ(*sweep_orphan_outbox_attachments(c()), 2);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment WHERE message_id = 'held'"), 1);
}

// 100,000 messages, a VACUUM, and the deletion of every second one: the index passes its
// integrity check and finds exactly the messages that remain.
TEST_F(Schema, SearchIndexStaysExactThroughVacuumAndMassDeletes) {
  // The count is even, so exactly half the messages survive the delete. It is also smaller than
  // the rowid shift of 1,000,000 below, so no shifted rowid meets one still in use.
  constexpr int kMessages = 100000;
  // One transaction around all inserts avoids a commit for each of the 100,000 rows.
  ASSERT_TRUE(c().exec("BEGIN"));
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = fmt::format("m{:06}", i);
    const std::string content = fmt::format("common word{} {}", i, i % 2 == 0 ? "even" : "odd");
    ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                            "VALUES (?1, 'c', 's', x'', ?2, '2026-01-01')",
                            {std::string_view(id), std::string_view(content)}));
  }
  ASSERT_TRUE(c().exec("COMMIT"));
  // SQLite allows a VACUUM to renumber the implicit rowids that key the contentless index;
  // do that renumbering here so the repair after the VACUUM is really exercised.
  ASSERT_TRUE(run("UPDATE message SET rowid = rowid + 1000000"));
  // After this call message_search_key must point at the rowids the messages have now. The deletes
  // and the final join both go through that link.
  ASSERT_TRUE(vacuum_database(c()));
  ASSERT_TRUE(run("DELETE FROM message WHERE content LIKE '% odd'"));
  EXPECT_TRUE(search_index_integrity_check(c()));
  EXPECT_EQ(matches("common"), kMessages / 2);
  EXPECT_EQ(matches("odd"), 0);
  // The query matches whole tokens, so word4 finds message 4 and not word40. Message 4 is even and
  // stays, while message 5 is odd and was deleted.
  EXPECT_EQ(matches("word4"), 1);
  EXPECT_EQ(matches("word5"), 0);
  // Every hit is a live message row, and every live message is found.
  EXPECT_EQ(count("SELECT count(*) FROM message_fts f JOIN message_search_key k ON k.key = f.rowid "
                  "JOIN message m ON m.rowid = k.message_rowid WHERE message_fts MATCH 'even' AND m.content LIKE '% even'"),
            kMessages / 2);
}

// An index of the time-ordered layout that holds only the text (no sender and conversation
// columns): the next open replaces it, and after the backfill a message is found by its
// sender and conversation tokens, also after both change.
TEST_F(Schema, AnIndexWithoutTheSenderAndConversationColumnsIsReplacedAtOpen) {
  ASSERT_TRUE(c().exec(
      "DROP TRIGGER message_fts_ai; DROP TRIGGER message_fts_ad; DROP TRIGGER message_fts_au; DROP TABLE message_fts; "
      "CREATE VIRTUAL TABLE message_fts USING fts5(body, content = '', prefix = '2 3', "
      "tokenize = 'unicode61 remove_diacritics 2');"));
  // The triggers were dropped with the old index, so this message is stored without being indexed
  // and only the backfill can make it searchable.
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                          "VALUES ('m1', 'c-1', 'u:1', x'', 'shared word', '2026-01-01T00:00:00Z')"));
  // The database claims that its backfill is done. The open has to withdraw that claim when it
  // replaces the index, or the message would never be found.
  ASSERT_TRUE(kv_put(c(), "search_index_backfilled", "1"));
  conn_.reset();
  auto conn = open_local_database(dir_, "u1", key_of(5), *lock_);
  ASSERT_TRUE(conn) << conn.error().display();
  conn_.emplace(std::move(*conn));
  EXPECT_TRUE(*search_backfill_needed(c()));
  // Each call handles at most two messages, and the loop ends when a call reports that nothing was
  // left.
  while (*backfill_search_chunk(c(), 2) > 0) {
  }
  ASSERT_TRUE(finish_search_backfill(c()));
  // All three terms must match in their own columns, so a hit proves that text, sender and
  // conversation were indexed together under one key.
  const auto found = [&](const std::string& sender, const std::string& conversation) {
    return matches(fmt::format("body : shared AND sender : \"{}\" AND conversation : \"{}\"",
                               search_id_token(sender), search_id_token(conversation)));
  };
  EXPECT_EQ(found("u:1", "c-1"), 1);
  EXPECT_EQ(found("u:2", "c-1"), 0);
  ASSERT_TRUE(run("UPDATE message SET sender_id = 'u:2', conversation_id = 'c-3' WHERE id = 'm1'"));
  EXPECT_EQ(found("u:1", "c-1"), 0) << "the old tokens are forgotten";
  EXPECT_EQ(found("u:2", "c-3"), 1);
  // One hit shows that the update replaced the entry and did not add a second one for the same
  // message.
  EXPECT_EQ(matches("shared"), 1);
  EXPECT_TRUE(search_index_integrity_check(c()));
  // The token is the id's bytes in hex: u is 75, the colon 3a and 1 is 31. With the punctuation
  // gone, the tokenizer keeps the id as one word.
  EXPECT_EQ(search_id_token("u:1"), "753a31");
}

// A database whose index an older build laid out (keyed by message rowid, no prefix index,
// its own triggers), with messages stored out of time order: the next open replaces the
// index and marks it as owing a backfill; the backfill keys every message in time order; an
// open after that changes nothing.
TEST_F(Schema, AnIndexOfTheOlderLayoutIsReplacedAtOpenAndRefilledInTimeOrder) {
  ASSERT_TRUE(c().exec(
      "DROP TRIGGER message_fts_ai; DROP TRIGGER message_fts_ad; DROP TRIGGER message_fts_au; "
      "DROP TABLE message_fts; DROP TABLE message_search_key; "
      "CREATE VIRTUAL TABLE message_fts USING fts5(body, content = '', tokenize = 'unicode61 remove_diacritics 2'); "
      "CREATE TRIGGER message_fts_ai AFTER INSERT ON message WHEN NEW.content IS NOT NULL AND NEW.deleted_at IS NULL "
      "BEGIN INSERT INTO message_fts (rowid, body) VALUES (NEW.rowid, venlox_search_text(NEW.content)); END; "
      "CREATE TRIGGER message_fts_ad AFTER DELETE ON message WHEN OLD.content IS NOT NULL AND OLD.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM message_fts_docsize WHERE id = OLD.rowid) "
      "BEGIN INSERT INTO message_fts (message_fts, rowid, body) VALUES ('delete', OLD.rowid, "
      "venlox_search_text(OLD.content)); END;"));
  // Arrival order is not time order; two share a millisecond.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"m3", "2026-03-01T10:00:00.250Z"}, {"m1", "2026-01-01T00:00:00Z"}, {"m5", "2026-03-01T10:00:00.900+00:00"},
      {"m2", "2026-02-01T00:00:00Z"},     {"m4", "2026-03-01T10:00:00.250Z"}};
  // The rows are stored in the order of the list, so their rowids run m3, m1, m5, m2, m4 and
  // differ from their order in time.
  for (const auto& [id, at] : stored) {
    ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                            "VALUES (?1, 'c', 's', x'', 'shared word', ?2)",
                            {std::string_view(id), std::string_view(at)}));
  }
  ASSERT_TRUE(kv_put(c(), "search_index_backfilled", "1"));
  EXPECT_EQ(matches("shared"), 5) << "the older index holds them";

  reopen();
  // The older table was created without a prefix option, so finding the word in the stored SQL
  // shows that the table was created anew.
  EXPECT_NE(c().query_optional_text("SELECT sql FROM sqlite_master WHERE name = 'message_fts'")->value_or("").find("prefix"),
            std::string::npos);
  EXPECT_EQ(matches("shared"), 0) << "the older index is gone";
  EXPECT_TRUE(*search_backfill_needed(c()));
  // Five messages at two per call need several chunks, so the time order has to hold across chunk
  // borders as well as within one.
  while (*backfill_search_chunk(c(), 2) > 0) {
  }
  ASSERT_TRUE(finish_search_backfill(c()));
  EXPECT_TRUE(search_index_integrity_check(c()));

  // Sorting by the index rowid alone, without looking at sent_at, shows that the key itself
  // carries the time order. m3 and m4 share a millisecond, and m4, stored later, counts as the
  // newer.
  auto newest_first = [&] {
    std::vector<std::string> out;
    auto stmt = c().prepare(
        "SELECT m.id FROM message_fts f JOIN message_search_key k ON k.key = f.rowid "
        "JOIN message m ON m.rowid = k.message_rowid WHERE message_fts MATCH 'shar*' ORDER BY f.rowid DESC");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
  };
  // Within one millisecond, the order they were indexed in.
  EXPECT_EQ(newest_first(), (std::vector<std::string>{"m5", "m4", "m3", "m2", "m1"}));

  // A message stored now, and one re-dated: keyed by their new times at once.
  insert_message("m0", "shared word");  // dated 2026-01-01: m1's millisecond, placed after it
  // The new date moves m2 from fourth place to first, which needs a new index key and not only a
  // changed row.
  ASSERT_TRUE(run("UPDATE message SET sent_at = '2026-04-01T00:00:00Z' WHERE id = 'm2'"));
  EXPECT_EQ(newest_first(), (std::vector<std::string>{"m2", "m5", "m4", "m3", "m0", "m1"}));

  // Opening again must not repeat the replacement, because that would empty the index and demand
  // another backfill each time.
  reopen();
  EXPECT_FALSE(*search_backfill_needed(c())) << "an index of this layout is kept as it is";
  EXPECT_EQ(matches("shared"), 6);
}

// Inside a deferral a message's words wait; once indexed they match what the rows hold then,
// whatever happened to the rows in between, and the index stays exact.
TEST_F(Schema, WordsWrittenInsideADeferralAreIndexedAsTheRowsStandAtTheEnd) {
  // This message is indexed before the deferral starts, so its words are already in the index when
  // the later change to it is rolled back.
  insert_message("kept", "delta words");
  ASSERT_TRUE(run("BEGIN IMMEDIATE"));
  ASSERT_TRUE(begin_deferred_search_indexing(c()));
  insert_message("new", "alpha");
  insert_message("edited", "beta");
  // The row changes while its words still wait. Only gamma may reach the index, and beta must not
  // be added or removed there.
  ASSERT_TRUE(run("UPDATE message SET content = 'gamma' WHERE id = 'edited'"));
  insert_message("gone", "epsilon");
  ASSERT_TRUE(run("DELETE FROM message WHERE id = 'gone'"));
  insert_message("tombstoned", "zeta");
  ASSERT_TRUE(run("UPDATE message SET deleted_at = 'now', content = NULL WHERE id = 'tombstoned'"));
  // A change rolled back to its savepoint leaves the row as it was indexed before.
  ASSERT_TRUE(run("SAVEPOINT one_envelope"));
  // Both the change and any note that the row waits for indexing are undone by the rollback, so
  // delta stays searchable and omega never appears.
  ASSERT_TRUE(run("UPDATE message SET content = 'omega' WHERE id = 'kept'"));
  ASSERT_TRUE(run("ROLLBACK TO one_envelope; RELEASE one_envelope"));
  EXPECT_EQ(matches("alpha"), 0) << "the words wait until the batch indexes them";
  // The three keys belong to kept, new and edited. The row gone was deleted, and tombstoned has
  // lost its content and is marked deleted.
  EXPECT_EQ(count("SELECT count(*) FROM message_search_key"), 3) << "every searchable row has its key at once";
  // Indexing the waiting rows comes before COMMIT, so the messages and their words become visible
  // to other connections together.
  ASSERT_TRUE(index_deferred_search_rows(c()));
  ASSERT_TRUE(run("COMMIT"));
  const std::vector<std::pair<std::string, std::int64_t>> expected{
      {"alpha", 1}, {"beta", 0}, {"gamma", 1}, {"epsilon", 0}, {"zeta", 0}, {"delta", 1}, {"omega", 0}};
  for (const auto& [word, n] : expected) EXPECT_EQ(matches(word), n) << word;
  EXPECT_TRUE(search_index_integrity_check(c()));
  EXPECT_EQ(count("SELECT count(*) FROM message_search_pending"), 0);
  insert_message("after", "eta");
  EXPECT_EQ(matches("eta"), 1) << "the deferral ended: a later message is indexed at once";
}

TEST_F(Schema, ARolledBackDeferralLeavesNothingWaiting) {
  ASSERT_TRUE(run("BEGIN IMMEDIATE"));
  ASSERT_TRUE(begin_deferred_search_indexing(c()));
  insert_message("lost", "theta");
  // The deferral is recorded in database tables, so the rollback removes both the waiting row and
  // the deferral itself. The next insert is therefore indexed at once.
  ASSERT_TRUE(run("ROLLBACK"));
  EXPECT_EQ(count("SELECT count(*) FROM message_search_pending"), 0);
  insert_message("next", "iota");
  EXPECT_EQ(matches("iota"), 1);
}

// A database whose triggers index every message at once gets the current ones at its next
// open, and a deferral that was committed unended (its words never indexed) is indexed then.
TEST_F(Schema, OlderSearchTriggersAndWordsLeftWaitingAreMendedAtOpen) {
  // This trigger takes no notice of a deferral and uses the rowid as key. The fixed tokens 73 and
  // 63 are the hex forms of s and c, the sender and conversation that insert_message writes.
  ASSERT_TRUE(c().exec(
      "DROP TRIGGER message_fts_ai; "
      "CREATE TRIGGER message_fts_ai AFTER INSERT ON message WHEN NEW.content IS NOT NULL AND NEW.deleted_at IS NULL "
      "BEGIN INSERT INTO message_search_key (key, message_rowid) VALUES (NEW.rowid, NEW.rowid); "
      "INSERT INTO message_fts (rowid, body, sender, conversation) VALUES (NEW.rowid, "
      "venlox_search_text(NEW.content), '73', '63'); END;"));
  reopen();
  ASSERT_TRUE(run("BEGIN IMMEDIATE"));
  ASSERT_TRUE(begin_deferred_search_indexing(c()));
  insert_message("deferred", "kappa");
  // The commit comes without index_deferred_search_rows, so both the waiting message and the open
  // deferral are stored for good.
  ASSERT_TRUE(run("COMMIT"));
  EXPECT_EQ(matches("kappa"), 0) << "the replaced trigger defers its words";
  reopen();
  EXPECT_EQ(matches("kappa"), 1);
  // The open also ends the leftover deferral. If it stayed, the words of the next message would
  // wait as well.
  EXPECT_EQ(count("SELECT count(*) FROM message_search_deferral"), 0);
  insert_message("later", "lambda");
  EXPECT_EQ(matches("lambda"), 1);
  EXPECT_TRUE(search_index_integrity_check(c()));
}

}  // namespace
