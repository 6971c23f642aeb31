// Storing epoch runs of real sealed envelopes: chunking, the per-envelope savepoint and
// the one-by-one retry, messages, edits, redactions, receipts, placeholders, and the
// refusal to touch rows of another conversation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/ingest_fixture.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine::testing {
namespace {

// SQLite calls this as its commit hook and passes back the pointer given at registration, here an
// int counter. It must return 0, because any other value would turn the commit into a rollback.
int count_commits(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

// Gives one way to read the outcomes whether the run finished or stopped early. The pointer leads
// into the result passed in, so that result must outlive it. A result with neither alternative,
// such as BatchNoLocalGroup, gives null, so the tests assert which alternative they hold before
// dereferencing.
const messages::BatchOutcomes* outcomes_of(const messages::BatchResult& result) {
  if (const auto* done = std::get_if<messages::BatchDone>(&result)) return &done->outcomes;
  if (const auto* stopped = std::get_if<messages::BatchStopped>(&result)) return &stopped->outcomes;
  return nullptr;
}

// Ids made here share one timestamp and differ only in their serial, so a test that reuses a
// serial names the same envelope again.
std::string id_at(std::uint64_t serial) { return test_ulid(kIngestT0, serial); }

TEST_F(IngestTest, TwoChunksAndFiftyEnvelopesCommitThreeTimes) {
  // The 50 extra envelopes make a short last chunk, so the run also shows that a chunk which is
  // not full gets committed.
  constexpr std::uint64_t kRun = 2 * messages::kIngestChunkSize + 50;
  std::vector<messages::EnvelopeItem> items;
  for (std::uint64_t i = 0; i < kRun; ++i) items.push_back(chat(id_at(i), fmt::format("message {}", i)));
  int commits = 0;
  // The hook counts the commits of this connection and holds a pointer to a local variable. It is
  // taken off right after the store, so the second store below cannot add to the count.
  sqlite3_commit_hook(db().raw(), count_commits, &commits);
  auto result = store(items);
  sqlite3_commit_hook(db().raw(), nullptr, nullptr);
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  // One commit for each full chunk and one for the remaining 50 envelopes. A commit per envelope
  // would give kRun instead.
  EXPECT_EQ(commits, 3);
  EXPECT_EQ(outcomes_of(result)->new_messages.size(), kRun);
  EXPECT_TRUE(outcomes_of(result)->failures.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1' AND sender_id = 'u2'"),
            static_cast<std::int64_t>(kRun));
  // The last envelope belongs to the short third chunk, so its text shows that the tail was stored
  // with its own content.
  EXPECT_EQ(content_of(id_at(kRun - 1)), fmt::format("message {}", kRun - 1));
  // A second store of the same run skips every known row without opening it.
  auto again = store(items);
  // Known envelopes are neither new nor failures, so a complete repeat still ends as done, with
  // both lists empty.
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(again));
  EXPECT_TRUE(outcomes_of(again)->new_messages.empty());
  EXPECT_TRUE(outcomes_of(again)->failures.empty());
}

// Five envelopes fit in one chunk, and the trigger refuses the one at index 2. The chunk is rolled
// back and its envelopes are tried singly: 0 and 1 are stored, 2 fails again, and the run stops
// before 3 and 4.
TEST_F(IngestTest, AnEnvelopeThatWillNotStoreRollsTheChunkBackAndHoldsTheEpoch) {
  std::vector<messages::EnvelopeItem> items;
  for (std::uint64_t i = 0; i < 5; ++i) items.push_back(chat(id_at(i), fmt::format("message {}", i)));
  // RAISE(ABORT) fails the insert every time, so the retry meets the same refusal. A TEMP trigger
  // belongs to this connection alone and leaves the stored schema as it was.
  ASSERT_TRUE(db().exec(fmt::format("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON message WHEN NEW.id = '{}' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                                    id_at(2))));
  auto result = store(items);
  ASSERT_TRUE(std::holds_alternative<messages::BatchStopped>(result));
  const auto* outcomes = outcomes_of(result);
  // Envelopes 0 and 1 count as new once each, although their first inserts were undone with the
  // chunk.
  ASSERT_EQ(outcomes->new_messages.size(), 2u);
  ASSERT_EQ(outcomes->failures.size(), 1u);
  EXPECT_EQ(outcomes->failures[0].second.reason, stores::OpenReason::storage_error);
  EXPECT_EQ(stores::open_failure_text(outcomes->failures[0].second), "storage error");
  EXPECT_TRUE(stores::message_already_opened(db(), id_at(0)));
  EXPECT_TRUE(stores::message_already_opened(db(), id_at(1)));
  // The refused envelope must not be marked as opened, or the next pass would skip it and its
  // message would be lost.
  EXPECT_FALSE(stores::message_already_opened(db(), id_at(2)));
  EXPECT_FALSE(stores::message_already_opened(db(), id_at(3))) << "nothing after the held envelope";
  const std::string log = log_text();
  // The log tells the two stages apart: first the chunk that did not commit, naming the envelope
  // at fault, then the failure of that envelope on its own.
  EXPECT_NE(log.find("did not commit (" + id_at(2) + " would not store)"), std::string::npos) << log;
  EXPECT_NE(log.find("[ingest] ERROR c1 (Replay): envelope " + id_at(2) + " could not be stored on its own either"),
            std::string::npos);
  // Once the row can be stored, the next pass takes the rest.
  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_one"));
  // The same five items are given again. Two are already known, so the new ones are 5 - 2 = 3.
  auto next = store(items);
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(next));
  EXPECT_EQ(outcomes_of(next)->new_messages.size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 5);
}

// A chunk indexes its messages' words for search once, before it commits; a chunk that is
// rolled back and stored again one envelope at a time leaves every stored message findable
// and none of the others, with nothing left waiting.
TEST_F(IngestTest, StoredMessagesAreSearchableOnceTheirChunkCommitsEvenAfterARetry) {
  // Each message holds one word of its own and the shared word \"word\", so a search can single
  // out one message or count them all.
  std::vector<messages::EnvelopeItem> items;
  const std::vector<std::string> words{"amber", "birch", "cedar", "dogwood", "elm"};
  for (std::uint64_t i = 0; i < words.size(); ++i) items.push_back(chat(id_at(900 + i), "a word " + words[i]));
  ASSERT_TRUE(db().exec(fmt::format("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON message WHEN NEW.id = '{}' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                                    id_at(902))));
  auto matches = [&](const std::string& word) {
    return count("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1", {std::string_view(word)});
  };
  ASSERT_TRUE(std::holds_alternative<messages::BatchStopped>(store(items)));
  // Expected hits per word after the stopped run: \"amber\" and \"birch\" were stored singly,
  // \"cedar\" was refused, and \"dogwood\" and \"elm\" were not reached.
  const std::vector<std::int64_t> held{1, 1, 0, 0, 0};
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(matches(words[i]), held[i]) << words[i];
  // The rolled-back attempt and the stopped retry must not leave index work queued, or words of
  // messages that were not stored could turn up later.
  EXPECT_EQ(count("SELECT count(*) FROM message_search_pending"), 0);
  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_one"));
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(store(items)));
  for (const auto& word : words) EXPECT_EQ(matches(word), 1) << word;
  EXPECT_EQ(matches("word"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM message_search_pending"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_search_deferral"), 0);
  EXPECT_TRUE(core::db::search_index_integrity_check(db()));
}

// Handled envelopes' bytes are found through their digest's first 8 bytes, but only the
// whole digest makes a new envelope a replay: one whose digest merely shares those bytes
// with a handled one is stored, one whose whole digest was handled under another id is not.
TEST_F(IngestTest, OnlyTheWholeDigestOfAHandledEnvelopeMakesANewOneAReplay) {
  // In both cases a digest is recorded as handled under another id before the envelope arrives.
  // The flag says whether it is the envelope's full digest or one that differs in its last byte,
  // and stored is the number of message rows expected.
  struct Case {
    std::string name;
    bool whole_digest;
    std::int64_t stored;
  };
  const std::vector<Case> cases{{"the first 8 bytes shared", false, 1}, {"the whole digest handled", true, 0}};
  // Each case takes two serials, one for the envelope and one for the id its handled digest is
  // filed under: 700 and 701, then 702 and 703. The ids must differ, or the envelope would be
  // known by its id and the digest would not be tested.
  std::uint64_t serial = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = chat(id_at(serial++), "a message " + c.name);
    crypto::Bytes handled = stores::envelope_digest(item.mls_message);
    // XOR with a value other than zero is certain to change the last byte, while the first 8 bytes
    // used for the lookup stay equal.
    if (!c.whole_digest) handled.back() ^= 0x5a;
    stores::remember_envelope_digest(db(), handled, id_at(serial++));
    // Dropping a replay does not stop the run, so both cases end as done and only the row count
    // and the log tell them apart.
    ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(store({item})));
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = ?1", {std::string_view(item.envelope.id)}), c.stored);
    // The search text includes the envelope's id, so a line logged for the other case cannot
    // satisfy or spoil this check.
    EXPECT_EQ(log_text().find("dropped envelope " + item.envelope.id) != std::string::npos, c.whole_digest)
        << log_text();
  }
}

// A SQL function for triggers that fails its first call with SQLITE_BUSY, as a write does
// while another connection holds the database, and succeeds from then on.
void fail_first_call(sqlite3_context* context, int, sqlite3_value**) {
  // The call count lives in the test and arrives as the function's user data, so each registration
  // can start with a fresh count.
  auto* calls = static_cast<int*>(sqlite3_user_data(context));
  // The test reads the old value and then adds one: the first call sees 0 and fails, the second
  // sees 1 and returns null.
  if ((*calls)++ == 0) {
    // The message has to be set before the code, because sqlite3_result_error resets the code to
    // SQLITE_ERROR and would overwrite SQLITE_BUSY.
    sqlite3_result_error(context, "database is locked (injected)", -1);
    sqlite3_result_error_code(context, SQLITE_BUSY);
    return;
  }
  sqlite3_result_null(context);
}

// Runs four kinds of peer change through a write that fails on its first try. In each case the run
// must finish without a failure, the change must be visible once, and its envelope must be known
// once.
TEST_F(IngestTest, APeerChangeWhoseWriteFailsOnceIsRetriedAndStoredOnce) {
  const std::string target = id_at(500);
  const std::string placeholder_id = id_at(501);
  struct Case {
    std::string name;
    std::string trigger;  // the write that fails once
    std::function<messages::EnvelopeItem()> change;
    std::vector<std::pair<std::string, std::int64_t>> after;  // counts that show the change stored once
  };
  const auto frame = messages::write_receipt_frame({"read", "2026-01-02T00:00:00+00:00", {target}});
  // Each trigger is narrowed to the write under test. The removal case sends its redaction under
  // the placeholder's own id, so storing it has to delete the placeholder row as well as redact
  // the target.
  const std::vector<Case> cases{
      {"an edit", "BEFORE UPDATE OF content ON message WHEN NEW.content IS NOT NULL",
       [&] { return edit(id_at(510), target, "edited", 1); },
       {{"SELECT COUNT(*) FROM message WHERE id = ?1 AND content = 'edited' AND edited_at IS NOT NULL", 1}}},
      {"a redaction", "BEFORE UPDATE OF deleted_at ON message",
       [&] { return item(id_at(511), "message", messages::write_redaction_payload(target)); },
       {{"SELECT COUNT(*) FROM message WHERE id = ?1 AND content IS NULL AND deleted_at IS NOT NULL", 1}}},
      {"a placeholder's removal", "BEFORE DELETE ON message",
       [&] { return item(placeholder_id, "message", messages::write_redaction_payload(target)); },
       {{"SELECT COUNT(*) FROM message WHERE id = ?1 AND deleted_at IS NOT NULL", 1},
        {"SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL", 0}}},
      {"a receipt", "BEFORE INSERT ON message_receipt", [&] { return item(id_at(512), "message", frame); },
       {{"SELECT COUNT(*) FROM message_receipt WHERE message_id = ?1 AND reader_id = 'u2' AND kind = 'read'", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger goes first, since clearing the tables could otherwise fire it, as the one on
    // DELETE would. It also calls a function bound to the previous round's counter, which no
    // longer exists.
    ASSERT_TRUE(db().exec("DROP TRIGGER IF EXISTS fail_once; DELETE FROM message; DELETE FROM message_receipt;"));
    ASSERT_TRUE(db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                             "VALUES (?1, 'c1', 'u2', X'00', 'original', '2026-01-01T00:00:00+00:00')",
                             {std::string_view(target)}));
    // The placeholder is written before the trigger exists, so this set-up cannot use up the
    // single injected failure.
    stores::write_loss_placeholder(db(), kConversation, placeholder_id, "u2", "2026-01-01T00:00:00+00:00",
                                   stores::LossReason::failed);
    // The counter is new in each round, and registering the function again under the same name and
    // argument count replaces the earlier one. Every case therefore starts with a write that
    // fails.
    int calls = 0;
    ASSERT_EQ(sqlite3_create_function_v2(db().raw(), "fail_first_call", 0, SQLITE_UTF8, &calls, fail_first_call,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER fail_once " + c.trigger + " BEGIN SELECT fail_first_call(); END;"));
    const auto change = c.change();
    auto result = store({change});
    // A failure that goes away on retry must not surface: the run is done rather than stopped, and
    // the failure list stays empty.
    ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
    EXPECT_GE(calls, 2) << "the write failed once and was made again";
    EXPECT_TRUE(outcomes_of(result)->failures.empty());
    for (const auto& [sql, expected] : c.after) {
      // The target is bound only where the statement has a ?1; the count of remaining placeholders
      // takes no parameter.
      const auto n = sql.find("?1") == std::string::npos ? count(sql) : count(sql, {std::string_view(target)});
      EXPECT_EQ(n, expected) << sql;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM known_envelope WHERE id = ?1", {std::string_view(change.envelope.id)}), 1);
    // The retry must leave a trace in the log, even though the result shows nothing of it.
    EXPECT_NE(log_text().find(change.envelope.id + " opened but its"), std::string::npos) << log_text();
  }
}

// Inside a transaction someone else left open, a message row that would not insert must not
// spend its key: a write that fails once is retried at once, one that keeps failing holds
// the run and is stored by the next one, never dropped as a replay of itself.
TEST_F(IngestTest, AMessageWhoseWriteFailsInsideAnOpenTransactionIsRetriedNotSpent) {
  // Both cases refuse the insert of the first of two messages. In one the fault passes after a
  // single failure and the same run stores both; in the other it lasts, so the run stops and a
  // later run must store both.
  struct Case {
    std::string name;
    std::string fault;  // the trigger's body
    bool held;          // the run stops at the message
  };
  const std::vector<Case> cases{
      {"once", "SELECT fail_first_call()", false},
      {"until the fault is gone", "SELECT RAISE(ABORT, 'refused by the test')", true},
  };
  std::uint64_t serial = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = id_at(serial++);
    const std::string after = id_at(serial++);
    int calls = 0;
    ASSERT_EQ(sqlite3_create_function_v2(db().raw(), "fail_first_call", 0, SQLITE_UTF8, &calls, fail_first_call,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The trigger matches the first message's id alone. The second could be stored if it were
    // tried, so its absence in the held case shows that the run really stopped.
    ASSERT_TRUE(db().exec(fmt::format("CREATE TEMP TRIGGER refuse_row BEFORE INSERT ON message WHEN NEW.id = '{}' "
                                      "BEGIN {}; END;",
                                      id, c.fault)));
    const auto items = std::vector{chat(id, "kept"), chat(after, "next")};
    // The store runs inside this outer transaction, so its work becomes permanent only with the
    // COMMIT below.
    ASSERT_TRUE(db().exec("BEGIN"));
    auto first = store(items);
    // The transaction is closed and the trigger dropped before the result is checked, so the
    // second run of the held case meets no fault.
    ASSERT_TRUE(db().exec("COMMIT"));
    ASSERT_TRUE(db().exec("DROP TRIGGER refuse_row"));
    ASSERT_EQ(std::holds_alternative<messages::BatchStopped>(first), c.held);
    if (c.held) {
      ASSERT_EQ(outcomes_of(first)->failures.size(), 1u);
      EXPECT_EQ(outcomes_of(first)->failures[0].second.reason, stores::OpenReason::storage_error);
      // Had the failed write marked the message as opened, the next run would take the envelope
      // for a replay and drop it.
      EXPECT_FALSE(stores::message_already_opened(db(), id));
      EXPECT_FALSE(stores::message_already_opened(db(), after)) << "nothing after the held envelope";
      // The second run also happens inside an open transaction, so recovery does not depend on the
      // store having a transaction of its own.
      ASSERT_TRUE(db().exec("BEGIN"));
      auto next = store(items);
      ASSERT_TRUE(db().exec("COMMIT"));
      ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(next));
      EXPECT_EQ(outcomes_of(next)->new_messages.size(), 2u);
    } else {
      EXPECT_GE(calls, 2) << "the write failed once and was made again";
      EXPECT_TRUE(outcomes_of(first)->failures.empty());
      EXPECT_EQ(outcomes_of(first)->new_messages.size(), 2u);
    }
    EXPECT_EQ(content_of(id), "kept");
    EXPECT_EQ(content_of(after), "next");
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1", {std::string_view(id)}), 1);
    // The log is searched for the replay notice as a whole, so neither case may have taken a
    // message for a repeat of itself.
    EXPECT_EQ(log_text().find("a replay of a message already opened"), std::string::npos) << log_text();
  }
}

// The edits precede their target in the run and wait in pending_message_change. When the target
// arrives, seq 9 wins although seq 5 came after it, so the sequence number decides and not the
// order of arrival.
TEST_F(IngestTest, EditsBeforeTheirTargetApplyWhenItArrivesHighestSeqWinning) {
  const std::string target = id_at(100);
  auto result = store({edit(test_ulid(kIngestT0 + 5, 1), target, "seq nine", 9),
                       edit(test_ulid(kIngestT0 + 5, 2), target, "seq five", 5), chat(target, "original")});
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  EXPECT_EQ(content_of(target), "seq nine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE edited_at IS NOT NULL"), 1);
  // Both waiting edits are used up, the losing one too; a leftover row could be applied again
  // later.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 0);
  // The two edits have no message row of their own, so they are remembered as opened envelopes.
  // The count of 2 shows that the chat message is not recorded this way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_envelope WHERE kind = 'opened'"), 2);
}

TEST_F(IngestTest, EditAndRedactionApplyOnlyToTheAuthorsRowsOfTheSameConversation) {
  // A target in the same conversation but by another author is refused outright. A target in
  // another conversation is treated as absent, so the change is parked under c1 and the foreign
  // row keeps its text.
  struct Case {
    std::string name;
    std::string row_conversation;
    std::string row_sender;
    bool redact;  // else edit
    std::optional<std::string> content_after;
    bool parked;  // recorded as a change of an absent target
  };
  const std::vector<Case> cases{
      {"author edits", "c1", "u2", false, "edited", false},
      {"edit by someone else", "c1", "u3", false, "original", false},
      {"edit through another conversation", "c2", "u2", false, "original", true},
      {"author redacts", "c1", "u2", true, std::nullopt, false},
      {"redaction by someone else", "c1", "u3", true, "original", false},
      {"redaction through another conversation", "c2", "u2", true, "original", true},
  };
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Known envelopes are not cleared between cases, so the shared serial must keep giving new
    // ids. A repeated change id could be skipped as already handled.
    ASSERT_TRUE(db().exec("DELETE FROM message; DELETE FROM pending_message_change;"));
    const std::string target = test_ulid(kIngestT0 - 1000, ++serial);
    ASSERT_TRUE(db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                             "VALUES (?1, ?2, ?3, X'00', 'original', '2026-01-01T00:00:00+00:00')",
                             {std::string_view(target), std::string_view(c.row_conversation),
                              std::string_view(c.row_sender)}));
    const std::string change_id = test_ulid(kIngestT0, ++serial);
    auto change = c.redact ? item(change_id, "message", messages::write_redaction_payload(target))
                           : edit(change_id, target, "edited", 1);
    auto result = store({change});
    ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
    EXPECT_EQ(content_of(target), c.content_after);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change WHERE conversation_id = 'c1'"), c.parked ? 1 : 0);
    // A refused or parked change counts as handled just like an applied one, so it is not opened
    // again.
    EXPECT_TRUE(stores::is_known_envelope(db(), change_id));
  }
}

// Both placeholders name the same sender and differ in their conversation. The run belongs to c1,
// so a message may replace the first but must leave the one in c2 as it is, even though the ids
// match.
TEST_F(IngestTest, PlaceholderIsHealedByItsMessageOnlyInItsOwnConversation) {
  const std::string healed = id_at(1);
  const std::string foreign = id_at(2);
  stores::write_loss_placeholder(db(), kConversation, healed, "u2", "2026-01-01T00:00:00+00:00",
                                 stores::LossReason::failed);
  stores::write_loss_placeholder(db(), "c2", foreign, "u2", "2026-01-01T00:00:00+00:00", stores::LossReason::failed);
  auto result = store({chat(healed, "back again"), chat(foreign, "hijack")});
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  EXPECT_EQ(content_of(healed), "back again");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NULL AND id = ?1", {std::string_view(healed)}), 1);
  EXPECT_EQ(content_of(foreign), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c2' AND undecryptable = 'failed'"), 1);
  // A healed placeholder counts as a new message, while the one aimed at the other conversation is
  // not reported as new.
  ASSERT_EQ(outcomes_of(result)->new_messages.size(), 1u);
  EXPECT_EQ(outcomes_of(result)->new_messages[0].second, healed);
}

// A message that is deleted the moment it is stored (its placeholder was tombstoned, or its
// author's redaction came first and waited) keeps no text, is nothing new and owes no
// delivered receipt; a neighbour in the same run is new as usual.
TEST_F(IngestTest, AMessageDeletedAsItIsStoredIsNothingNewAndOwesNoReceipt) {
  // The before step puts the deletion in place ahead of the message, either on a placeholder row
  // or as a redaction whose target is still absent.
  struct Case {
    std::string name;
    std::function<void(const std::string& target)> before;
  };
  // The cases capture this counter by reference, because the redaction needs an id too. The first
  // case uses 600 and 601; the second takes 602 and 603 and then 604 for the redaction.
  std::uint64_t serial = 600;
  const std::vector<Case> cases{
      {"a tombstoned placeholder",
       [&](const std::string& target) {
         stores::write_loss_placeholder(db(), kConversation, target, "u2", "2026-01-01T00:00:00+00:00",
                                        stores::LossReason::failed);
         ASSERT_TRUE(db().execute("UPDATE message SET deleted_at = '2026-01-02T00:00:00+00:00' WHERE id = ?1",
                                  {std::string_view(target)}));
       }},
      {"a redaction that came first",
       [&](const std::string& target) {
         ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(
             store({item(id_at(serial++), "message", messages::write_redaction_payload(target))})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = id_at(serial++);
    const std::string neighbour = id_at(serial++);
    c.before(target);
    auto result = store({chat(target, "never shown"), chat(neighbour, "shown")});
    ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
    ASSERT_EQ(outcomes_of(result)->new_messages.size(), 1u);
    EXPECT_EQ(outcomes_of(result)->new_messages[0].second, neighbour);
    EXPECT_EQ(content_of(target), std::nullopt);
    // The row stays as a tombstone without text, so the id remains taken and the deletion is still
    // on record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND deleted_at IS NOT NULL", {std::string_view(target)}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE message_id = ?1", {std::string_view(target)}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE message_id = ?1", {std::string_view(neighbour)}), 1);
  }
}

TEST_F(IngestTest, DeliveredReceiptsAreOwedForOthersNewMessagesOnly) {
  // The owed receipts and the new rows are expected separately: turning receipts off leaves the
  // messages new, while messages of the account's own user are stored but are neither new nor owed
  // a receipt.
  struct Case {
    std::string name;
    bool receipt_flag;
    std::string own_user;
    const char* preferences;
    std::int64_t owed;
    std::size_t new_rows;
  };
  const std::vector<Case> cases{
      {"another member's messages", true, kMlsUser, nullptr, 2, 2},
      {"the account's own other device", true, kMemberUser, nullptr, 0, 0},
      {"receipts turned off", true, kMlsUser, R"({"send_read_receipts":false})", 0, 2},
      {"pass without receipts", false, kMlsUser, nullptr, 0, 2},
  };
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().exec("DELETE FROM message; DELETE FROM receipt_owed; DELETE FROM preferences;"));
    // A null leaves the preferences table empty, which covers the default: without a stored
    // preference, receipts are owed.
    if (c.preferences) {
      ASSERT_TRUE(db().execute("INSERT INTO preferences (preferences) VALUES (?1)", {std::string_view(c.preferences)}));
    }
    // Braced initialisers are evaluated from left to right, so the two increments give consecutive
    // ids in a fixed order.
    auto result = store({chat(id_at(++serial), "one"), chat(id_at(++serial), "two")}, c.receipt_flag, c.own_user);
    ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 2) << "stored either way";
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE kind = 'delivered'"), c.owed);
    EXPECT_EQ(outcomes_of(result)->new_messages.size(), c.new_rows);
  }
}

TEST_F(IngestTest, PeersReceiptsAreRecordedForMessagesOfThisConversation) {
  ASSERT_TRUE(db().exec(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES "
      "('mine', 'c1', 'u1', X'00', 'hi', '2026-01-01T00:00:00+00:00'),"
      "('elsewhere', 'c2', 'u1', X'00', 'hi', '2026-01-01T00:00:00+00:00');"));
  // One frame names a message of this conversation and one of another, so a single envelope shows
  // both the recording and the refusal.
  const auto frame = messages::write_receipt_frame({"read", "2026-01-02T00:00:00+00:00", {"mine", "elsewhere"}});
  // With the receipt flag off, the frame is taken without an error but nothing is recorded. The
  // second store sends the frame under a new id, so it is not a repeat of this envelope.
  auto flag_off = store({item(id_at(1), "message", frame)}, false);
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(flag_off));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt"), 0);
  auto result = store({item(id_at(2), "message", frame)});
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  // The read receipt brings its delivered one along; nothing for the other conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt WHERE message_id = 'mine' AND reader_id = 'u2'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_receipt WHERE message_id = 'elsewhere'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1", {std::string_view(id_at(2))}), 0)
      << "a receipt frame is not a message";
}

TEST_F(IngestTest, NoLocalGroupAndAnOpenTransactionAreHandledAsTheirOwnCases) {
  auto items = std::vector{chat(id_at(1), "one"), chat(id_at(2), "two")};
  const messages::OpenContext context{kMlsUser, true};
  auto absent = messages::store_envelope_batch(db(), "no-such-group", items, context, messages::RunOrigin::Replay);
  // A missing group is a result of its own, neither done nor stopped, and no message may be
  // written for it.
  EXPECT_TRUE(std::holds_alternative<messages::BatchNoLocalGroup>(absent));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);

  ASSERT_TRUE(db().exec("BEGIN"));
  // An open transaction does not prevent the store; both messages survive the COMMIT and the
  // situation is noted in the log.
  auto inside = store(items);
  ASSERT_TRUE(db().exec("COMMIT"));
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(inside));
  EXPECT_EQ(outcomes_of(inside)->new_messages.size(), 2u);
  EXPECT_NE(log_text().find("inside an open transaction at the start of an epoch run"), std::string::npos);
}

TEST_F(IngestTest, AnEnvelopeThatDoesNotOpenIsReportedAndLoggedOncePerReason) {
  auto broken = chat(id_at(1), "x");
  // The sealed bytes are replaced while the id stays valid, so the failure can be reported under
  // that id.
  broken.mls_message = crypto::Bytes{0x01, 0x02, 0x03};
  auto result = store({broken});
  // Unlike a row that will not store, an envelope that cannot be opened does not hold the run: the
  // result is done, with one failure listed.
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  ASSERT_EQ(outcomes_of(result)->failures.size(), 1u);
  EXPECT_EQ(outcomes_of(result)->failures[0].second.reason, stores::OpenReason::malformed_bytes);
  // The same envelope fails a second time, which must not add a second log line for the same
  // reason.
  store({broken});
  const std::string log = log_text();
  const std::string line = "[decrypt] c1: message " + id_at(1) + " would not open \u2014 malformed bytes (group at (0, 1))";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from one character past the first hit finds any later copy of the line.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
}

// SQLite calls the hook before the commit takes effect, so the process dies with the third
// transaction still uncommitted. SIGKILL cannot be caught, so no rollback or destructor runs.
int kill_at_third_commit(void* counter) {
  if (++*static_cast<int*>(counter) == 3) ::raise(SIGKILL);
  return 0;
}

TEST_F(IngestTest, AKillInsideAChunkLeavesWholeChunksAndTheRerunStoresEachMessageOnce) {
  constexpr std::uint64_t kChunk = messages::kIngestChunkSize;
  // Two and a half chunks: the kill strikes the half chunk, and the rerun has exactly that half
  // left to store.
  constexpr std::uint64_t kRun = 2 * kChunk + kChunk / 2;
  std::vector<messages::EnvelopeItem> items;
  for (std::uint64_t i = 0; i < kRun; ++i) items.push_back(chat(id_at(i), fmt::format("message {}", i)));
  // The envelopes are sealed before the fork, so the child and the later rerun work on the same
  // ids and bytes.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens the account database on its own and is killed (SIGKILL) while the
    // third chunk commits.
    core::StateLock lock(dir_ / "child-state.lock");
    // A SQLite connection must not be used across a fork, so the child opens its own instead of
    // the one inherited from the fixture.
    auto conn = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), lock);
    // _exit ends the child without running the parent's destructors or the test framework's
    // cleanup. Code 2 marks a failed open, and the signal check below would report it.
    if (!conn) ::_exit(2);
    int commits = 0;
    // The hook is set after the database is open, so commits made while opening do not count
    // towards the third.
    sqlite3_commit_hook(conn->raw(), kill_at_third_commit, &commits);
    const messages::OpenContext context{kMlsUser, true};
    messages::store_envelope_batch(*conn, kConversation, items, context, messages::RunOrigin::Replay);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that exits normally, with either code, fails here, so the checks below run only after
  // a real kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const auto whole = static_cast<std::int64_t>(2 * kChunk);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), whole) << "two whole chunks, nothing of the third";
  // Receipt rows match the message rows one to one, which shows that both are committed in the
  // same transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed"), whole);

  auto rerun = store(items);
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(rerun));
  // With a chunk size of n, the run has 2n + n/2 envelopes and 2n are already stored, so the rerun
  // reports n/2 as new.
  EXPECT_EQ(outcomes_of(rerun)->new_messages.size(), kRun - 2 * kChunk) << "only what the killed run did not store";
  EXPECT_TRUE(outcomes_of(rerun)->failures.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NULL"), static_cast<std::int64_t>(kRun));
  // Exactly one delivered receipt per message: the rerun adds those of the last half chunk and
  // does not repeat the earlier ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE kind = 'delivered'"), static_cast<std::int64_t>(kRun));
  EXPECT_EQ(log_text().find("[ingest] ERROR"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace venlox::engine::testing
