// The ingest's own tables and records: owed receipts, parked message changes and their
// application, the receipt frame and the other opened payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/account_database_fixture.hpp"
#include "venlox/core/db/receipt_owed.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/messages/opened_payload.hpp"
#include "venlox/engine/messages/receipt_frame.hpp"
#include "venlox/engine/stores/ingest_store.hpp"
#include "venlox/engine/stores/message_changes.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"

namespace venlox::engine::testing {
namespace {

using core::db::ReceiptOwedShape;
namespace pc = stores::pending_change;

// A ULID whose time part is `millis`, the random part filled with `fill`.
std::string ulid(std::uint64_t millis, char fill = '0') {
  // Crockford base32: the 32 symbols leave out I, L, O and U. The order matters, because a
  // symbol's index is its 5-bit value and the symbols ascend in ASCII, so ids compare as strings
  // in time order.
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Ten time symbols plus the sixteen of the fill give the 26 characters of a ULID.
  std::string out(10, '0');
  // Fills from the right, lowest 5 bits first. For millis 33 the last symbol is 33 & 31 = 1, the
  // shift leaves 1 for the next, and the result is 0000000011.
  for (int i = 9; i >= 0; --i) {
    out[i] = kAlphabet[millis & 31];
    millis >>= 5;
  }
  return out + std::string(16, fill);
}

// Base time in milliseconds for the ids below. Tests shift it by small amounts to make a target
// older or younger than its envelope.
constexpr std::uint64_t kT0 = 1'700'000'000'000;

// The helpers query the tables with plain SQL, so a test checks the rows really stored and not
// what the store functions report about them.
class IngestStoreTest : public AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }

  // The query can fail, or give no integer. Both record a test failure and return -1, which no
  // COUNT(*) equals, so the caller's comparison fails too instead of dereferencing nothing.
  std::int64_t count(const std::string& sql) {
    auto n = db().query_optional_integer(sql);
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }
  // Column 0 of the first row; none for no row or NULL.
  std::optional<std::string> text(const std::string& sql, std::string_view param) {
    // The single parameter is bound to ?1, so each query passed here needs exactly that one
    // placeholder.
    auto stmt = db().prepare(sql, {param});
    EXPECT_TRUE(stmt) << sql;
    // EXPECT_TRUE records the failure but does not stop the function, so the early return is what
    // keeps a failed statement from being stepped.
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    // Two levels: the outer result says whether the step worked, the inner value whether there was
    // a row. Only the first is a test failure; a missing row is a normal answer.
    if (!row || !*row) return std::nullopt;
    auto v = stmt->optional_text(0);
    EXPECT_TRUE(v) << sql;
    return v ? *v : std::nullopt;
  }
  // A normal row holds the content 'original', which later checks use to tell an untouched
  // message. A placeholder has an empty ciphertext, NULL content and the undecryptable mark
  // 'failed'.
  void insert_message(const std::string& id, const std::string& conversation, const std::string& sender,
                      bool placeholder = false) {
    auto r = placeholder
                 ? db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                                "undecryptable) VALUES (?1, ?2, ?3, X'', NULL, '2026-01-01T00:00:00+00:00', 'failed')",
                                {id, conversation, sender})
                 : db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                                "VALUES (?1, ?2, ?3, X'00', 'original', '2026-01-01T00:00:00+00:00')",
                                {id, conversation, sender});
    // ASSERT here returns from the helper only; the calling test goes on with its next statement.
    ASSERT_TRUE(r) << r.error().display();
  }
  // Deletes before inserting, so the table holds at most one row. A null argument leaves it empty,
  // which stands for an account with no stored preferences.
  void set_receipts_preference(const char* json) {
    ASSERT_TRUE(db().execute("DELETE FROM preferences"));
    if (json) {
      ASSERT_TRUE(db().execute("INSERT INTO preferences (preferences) VALUES (?1)", {std::string_view(json)}));
    }
  }
};

TEST_F(IngestStoreTest, OpeningCreatesTheOwedReceiptsTableInItsCurrentShape) {
  // No setup is needed: the fixture's opened database must already contain the table.
  auto shape = core::db::receipt_owed_shape(db());
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, ReceiptOwedShape::current);
  // The step is idempotent on a current table.
  EXPECT_TRUE(core::db::ensure_receipt_owed_table(db(), "2026-01-01T00:00:00+00:00"));
  // The pre-release table used in the next test also has four columns, so this count only shows
  // that the repeated step added none; the shape check above tells the two apart.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('receipt_owed')"), 4);
}

TEST_F(IngestStoreTest, PreReleaseTableConvertsKeepingTimesAndGivingMissingOnesTheConversionTime) {
  // The old table has read_at instead of at and no key, so it can hold m2 twice: first without a
  // time, then with one.
  ASSERT_TRUE(db().exec(
      "DROP TABLE receipt_owed;"
      "CREATE TABLE receipt_owed (conversation_id TEXT NOT NULL, message_id TEXT NOT NULL, kind TEXT NOT NULL, "
      "read_at TEXT);"
      "INSERT INTO receipt_owed VALUES ('c1', 'm1', 'read', '2025-05-05T00:00:00+00:00');"
      "INSERT INTO receipt_owed VALUES ('c1', 'm2', 'delivered', NULL);"
      "INSERT INTO receipt_owed VALUES ('c1', 'm2', 'delivered', '2025-06-06T00:00:00+00:00');"));
  ASSERT_EQ(*core::db::receipt_owed_shape(db()), ReceiptOwedShape::prerelease);
  ASSERT_TRUE(core::db::ensure_receipt_owed_table(db(), "2026-02-02T00:00:00+00:00"));
  EXPECT_EQ(*core::db::receipt_owed_shape(db()), ReceiptOwedShape::current);
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed"), 2);  // the duplicate key is dropped
  EXPECT_EQ(text("SELECT at FROM receipt_owed WHERE message_id = ?1", "m1"), "2025-05-05T00:00:00+00:00");
  // Of the two m2 rows the one without a time survives and gets the conversion time passed in; the
  // later row's June time is not used to fill the gap.
  EXPECT_EQ(text("SELECT at FROM receipt_owed WHERE message_id = ?1", "m2"), "2026-02-02T00:00:00+00:00");
  // No table under the conversion's working name may be left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'receipt_owed_prerelease'"), 0);
}

TEST_F(IngestStoreTest, DeliveredReceiptIsOwedOnceWithItsFirstTime) {
  stores::owe_delivered_receipt(db(), "c1", "m1");
  auto first = text("SELECT at FROM receipt_owed WHERE message_id = ?1", "m1");
  ASSERT_TRUE(first);
  stores::owe_delivered_receipt(db(), "c1", "m1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE kind = 'delivered'"), 1);
  EXPECT_EQ(text("SELECT at FROM receipt_owed WHERE message_id = ?1", "m1"), first);
}

// Only a JSON false switches receipts off. No row, an empty object, text that is not JSON and a
// value of the wrong type all count as on.
TEST_F(IngestStoreTest, ReceiptsPreferenceDecidesWhetherAnythingIsOwed) {
  struct Case {
    const char* preferences;  // null: no row at all
    bool owed;
  };
  const std::vector<Case> cases{{nullptr, true},
                                {"{}", true},
                                {"not json", true},
                                {R"({"send_read_receipts":"no"})", true},
                                {R"({"send_read_receipts":true})", true},
                                {R"({"send_read_receipts":false})", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferences ? c.preferences : "(no row)");
    // The cases share one database, so a receipt owed in an earlier case would otherwise be
    // counted here.
    ASSERT_TRUE(db().execute("DELETE FROM receipt_owed"));
    set_receipts_preference(c.preferences);
    EXPECT_EQ(stores::send_read_receipts_enabled(db()), c.owed);
    stores::owe_delivered_receipt(db(), "c1", "m1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed"), c.owed ? 1 : 0);
  }
}

// An envelope may name a target up to 600,000 ms younger than itself, limit included; one
// millisecond more is refused. Both ids must have the full ULID form, and lower-case letters are
// accepted, here in the envelope id's fill.
TEST_F(IngestStoreTest, PendingChangeIsRecordedOnlyForPlausibleUlids) {
  struct Case {
    std::string name;
    std::string envelope;
    std::string target;
    bool recorded;
  };
  const std::vector<Case> cases{
      {"target not a ULID", ulid(kT0), "not-a-ulid", false},
      {"envelope id of 25 characters", ulid(kT0).substr(0, 25), ulid(kT0 - 5, '1'), false},
      {"target 10 min 1 ms younger", ulid(kT0, '2'), ulid(kT0 + 600001, '3'), false},
      {"target exactly 10 min younger", ulid(kT0, '4'), ulid(kT0 + 600000, '5'), true},
      {"older target, lower case", ulid(kT0, 'a'), ulid(kT0 - 1000, '6'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM pending_message_change"));
    // A refused change reports nothing to the caller, so the row count is the only evidence.
    stores::record_pending_change(db(), c.envelope, c.target, "c1", stores::TombstoneChange{}, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), c.recorded ? 1 : 0);
  }
}

TEST_F(IngestStoreTest, OnlyTheNewestEditOfEachActorStaysParked) {
  const std::string target = ulid(kT0 - 1000, 'T');
  // Sequence numbers arrive as 5, 9, 7 for u2: 9 replaces 5, and 7 is dropped although it arrives
  // last. The edit of u3 stays despite its seq of 1, because the comparison is made per actor.
  stores::record_pending_change(db(), ulid(kT0, '1'), target, "c1", stores::EditChange{"u2", "seq 5"}, 5);
  stores::record_pending_change(db(), ulid(kT0, '2'), target, "c1", stores::EditChange{"u2", "seq 9"}, 9);
  stores::record_pending_change(db(), ulid(kT0, '3'), target, "c1", stores::EditChange{"u2", "seq 7"}, 7);
  stores::record_pending_change(db(), ulid(kT0, '4'), target, "c1", stores::EditChange{"u3", "other actor"}, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 2);
  EXPECT_EQ(text("SELECT content FROM pending_message_change WHERE actor_id = ?1", "u2"), "seq 9");
  EXPECT_EQ(text("SELECT content FROM pending_message_change WHERE actor_id = ?1", "u3"), "other actor");
}

TEST_F(IngestStoreTest, OversizedEditIsNotParked) {
  const std::string target = ulid(kT0 - 1000, 'T');
  stores::record_pending_change(db(), ulid(kT0, '1'), target, "c1",
                                stores::EditChange{"u2", std::string(stores::kPendingEditMaxBytes + 1, 'x')}, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 0);
}

// Parks the changes of the table's case, creates the target and applies.
TEST_F(IngestStoreTest, ParkedChangesApplyByTheirRules) {
  struct Parked {
    // Used as the fill of the envelope id, so it must be a ULID symbol and differ within a case to
    // keep the ids distinct.
    char id;
    std::string kind;  // edit, redact, tombstone
    std::string actor;
    std::string content;
    std::int64_t seq;
  };
  struct Case {
    std::string name;
    std::vector<Parked> parked;
    pc::Applied applied;
    // None stands for NULL content, which is what a deletion leaves.
    std::optional<std::string> content;  // the row's content afterwards
    bool deleted;
  };
  // The row's author is always u2. Authorship is checked before seq: the forged edit with seq 9
  // loses to the author's seq 2. A redaction by the author wins over an edit even with the lower
  // seq, 1 against 5.
  const std::vector<Case> cases{
      {"tombstone applies whoever wrote the row", {{'1', "tombstone", "", "", 1}}, pc::Applied::deleted,
       std::nullopt, true},
      {"redaction by the author deletes", {{'1', "redact", "u2", "", 1}}, pc::Applied::deleted, std::nullopt, true},
      {"redaction by someone else does nothing", {{'1', "redact", "u3", "", 1}}, pc::Applied::none, "original",
       false},
      {"edit by someone else does nothing", {{'1', "edit", "u3", "forged", 4}}, pc::Applied::none, "original",
       false},
      {"highest seq wins", {{'1', "edit", "u2", "seq 2", 2}, {'2', "edit", "u3", "forged", 9}},
       pc::Applied::edited, "seq 2", false},
      {"redaction beats an edit", {{'1', "edit", "u2", "edited", 5}, {'2', "redact", "u2", "", 1}},
       pc::Applied::deleted, std::nullopt, true},
  };
  const std::string target = ulid(kT0 - 1000, 'T');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().exec("DELETE FROM pending_message_change; DELETE FROM message;"));
    for (const auto& p : c.parked) {
      // Tombstone is the default and the two checks below replace it, so any kind other than edit
      // or redact is parked as a tombstone. It carries no actor, which is why its case leaves that
      // field empty.
      stores::PendingChange change = stores::TombstoneChange{};
      if (p.kind == "edit") change = stores::EditChange{p.actor, p.content};
      if (p.kind == "redact") change = stores::RedactChange{p.actor};
      stores::record_pending_change(db(), ulid(kT0, p.id), target, "c1", change, p.seq);
    }
    // The message is created only after its changes were parked, the order in which parking is
    // needed at all.
    insert_message(target, "c1", "u2");
    auto applied = pc::apply(db(), target, "c1");
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(*applied, c.applied);
    EXPECT_EQ(text("SELECT content FROM message WHERE id = ?1", target), c.content);
    // text() gives none for a missing row as well as for NULL, so in the deleting cases this check
    // also proves that the row was kept and marked, not removed.
    EXPECT_EQ(text("SELECT deleted_at FROM message WHERE id = ?1", target).has_value(), c.deleted);
    // Applying uses up the parked rows, including those refused because their actor is not the
    // author.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 0);
  }
}

TEST_F(IngestStoreTest, AtEqualSeqTheHigherEnvelopeIdWinsAndTheRecordedTimeIsTheEditTime) {
  const std::string target = ulid(kT0 - 1000, 'T');
  stores::record_pending_change(db(), ulid(kT0, 'A'), target, "c1", stores::EditChange{"u2", "lower id"}, 3);
  // Recording keeps one edit per actor, so the first is moved to another actor before the second
  // is recorded. Otherwise the two could not be parked together.
  ASSERT_TRUE(db().execute("UPDATE pending_message_change SET actor_id = 'u2x' WHERE content = 'lower id'"));
  stores::record_pending_change(db(), ulid(kT0, 'B'), target, "c1", stores::EditChange{"u2", "higher id"}, 3);
  // Without a WHERE this gives both rows back to u2 with the same time, so seq and time tie and
  // only the envelope id, A against B, can decide.
  ASSERT_TRUE(db().execute("UPDATE pending_message_change SET actor_id = 'u2', recorded_at = '2025-03-04 05:06:07'"));
  insert_message(target, "c1", "u2");
  // Set to a value first, so that finding NULL afterwards shows the edit cleared the preview of
  // the old text.
  ASSERT_TRUE(db().execute("UPDATE message SET link_preview = '{}' WHERE id = ?1", {std::string_view(target)}));
  auto applied = pc::apply(db(), target, "c1");
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, pc::Applied::edited);
  EXPECT_EQ(text("SELECT content FROM message WHERE id = ?1", target), "higher id");
  // The stored time with a space and no zone is read as UTC and written in the T and +00:00 form.
  // It is the time of recording, not of applying.
  EXPECT_EQ(text("SELECT edited_at FROM message WHERE id = ?1", target), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(text("SELECT link_preview FROM message WHERE id = ?1", target), std::nullopt);
}

TEST_F(IngestStoreTest, PlaceholderOrRowOfAnotherConversationKeepsTheChangesParked) {
  const std::string target = ulid(kT0 - 1000, 'T');
  // Parked once, outside the loop: the second pass relies on the first having left the change in
  // place.
  stores::record_pending_change(db(), ulid(kT0, '1'), target, "c1", stores::TombstoneChange{}, 1);
  for (const bool placeholder : {true, false}) {
    SCOPED_TRACE(placeholder ? "placeholder in c1" : "real row in c2");
    ASSERT_TRUE(db().exec("DELETE FROM message"));
    // The first pass has the right conversation but a placeholder, the second a real row in the
    // wrong conversation, so each condition is tested alone.
    insert_message(target, placeholder ? "c1" : "c2", "u2", placeholder);
    auto applied = pc::apply(db(), target, "c1");
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, pc::Applied::none);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE deleted_at IS NOT NULL"), 0);
  }
}

TEST_F(IngestStoreTest, LossPlaceholderNeverReplacesARowAndDoesNotCountAsOpened) {
  stores::write_loss_placeholder(db(), "c1", "m1", "u2", "2026-01-01T00:00:00+00:00", stores::LossReason::stranded);
  // The row exists, yet it must not count as opened, so a later successful opening is not taken
  // for a duplicate.
  EXPECT_FALSE(stores::message_already_opened(db(), "m1"));
  EXPECT_EQ(text("SELECT undecryptable FROM message WHERE id = ?1", "m1"), "stranded");
  insert_message("m2", "c1", "u2");
  // The id is already taken by a real message; the call must leave that row as it is.
  stores::write_loss_placeholder(db(), "c1", "m2", "u2", "2026-01-01T00:00:00+00:00", stores::LossReason::failed);
  EXPECT_TRUE(stores::message_already_opened(db(), "m2"));
  EXPECT_EQ(text("SELECT content FROM message WHERE id = ?1", "m2"), "original");
}

TEST(ReceiptFrameTest, LayoutIsTagKindTimeAndIdsPaddedTo256) {
  // Sizes are chosen to make the offsets easy to follow: a time of 25 bytes and one id of 2 bytes.
  const messages::ReceiptFrame frame{"delivered", std::string(25, 't'), {"ab"}};
  const auto bytes = messages::write_receipt_frame(frame);
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(bytes[0], 0xF8);
  EXPECT_EQ(bytes[1], 0);
  // Low byte of a 4-byte little-endian length at offsets 2 to 5, so the time starts at 6 and ends
  // at 30.
  EXPECT_EQ(bytes[2], 25);
  EXPECT_EQ(bytes[31], 1);  // the id count after 6 + 25 bytes
  EXPECT_EQ(bytes[35], 2);  // the id's length
  EXPECT_EQ(bytes[39], 'a');
  EXPECT_EQ(bytes[40], 'b');
  EXPECT_EQ(bytes[41], 0);  // 41 bytes of frame, then padding
  // Reading must stop at the announced id count and ignore the padding, or the zero bytes would
  // show up as further ids.
  EXPECT_EQ(messages::read_receipt_frame(bytes), frame);
  const messages::ReceiptFrame read{"read", "2026-01-01T00:00:00+00:00", {"m1", "m2"}};
  EXPECT_EQ(messages::read_receipt_frame(messages::write_receipt_frame(read)), read);
}

TEST(OpenedPayloadTest, FirstByteTellsThePayloadAndBrokenOnesAreOrdinaryMessages) {
  auto kind_of = [](const crypto::Bytes& bytes) { return messages::read_opened_payload(bytes).index(); };
  // Positions of the alternatives in the variant returned by read_opened_payload; reordering that
  // variant means changing these numbers.
  constexpr std::size_t kMessage = 0, kReceipts = 1, kRedaction = 2, kClaim = 3;
  crypto::Bytes receipts = messages::write_receipt_frame({"read", "t", {"m1"}});
  crypto::Bytes bad_kind = receipts;
  bad_kind[1] = 2;
  // Tag, kind, 4 length bytes and the one-byte time take 7 bytes, so cutting at 8 ends the frame
  // inside the 4-byte id count.
  crypto::Bytes short_receipts(receipts.begin(), receipts.begin() + 8);
  crypto::Bytes claim{0xFB, 3, 0, 0, 0, 'a', 'b', 'c'};
  // Little-endian 0x0801 is 2,049.
  crypto::Bytes long_claim{0xFB, 0x01, 0x08, 0, 0};  // 2,049 bytes claimed
  // The whole announced body is present, so it is the length itself that is refused, not a
  // truncated payload.
  long_claim.resize(5 + 2049, 'x');
  crypto::Bytes short_claim{0xFB, 9, 0, 0, 0, 'a', 'b', 'c'};  // runs past the end
  crypto::Bytes bad_redaction{0xF6, 9, 0, 0, 0, 'x'};
  EXPECT_EQ(kind_of(receipts), kReceipts);
  EXPECT_EQ(kind_of(bad_kind), kMessage);
  EXPECT_EQ(kind_of(short_receipts), kMessage);
  EXPECT_EQ(kind_of(messages::write_redaction_payload("m9")), kRedaction);
  EXPECT_EQ(kind_of(bad_redaction), kMessage);
  EXPECT_EQ(kind_of(claim), kClaim);
  EXPECT_EQ(kind_of(long_claim), kMessage);
  EXPECT_EQ(kind_of(short_claim), kMessage);
  // The body keeps every byte, tag and length included; nothing is stripped when a payload falls
  // back to an ordinary message. std::get throws if another alternative is held.
  EXPECT_EQ(std::get<messages::FramedMessage>(messages::read_opened_payload(long_claim)).body.size(), long_claim.size());
  // Empty input has no first byte to look at and must still give a message.
  EXPECT_EQ(kind_of(crypto::Bytes{}), kMessage);
  auto as_message = messages::read_opened_payload(bad_kind);
  EXPECT_EQ(std::get<messages::FramedMessage>(as_message).body.size(), bad_kind.size());
}

TEST(MlsCiphertextTest, OnlyTheEvenHexFormDecodes) {
  struct Case {
    std::string text;
    std::optional<crypto::Bytes> bytes;
  };
  // The bare prefix decodes to empty bytes, which differs from none. Hex digits of either case are
  // accepted; an odd digit count, a non-hex character, another prefix or text shorter than the
  // prefix gives none.
  const std::vector<Case> cases{{"mls:", crypto::Bytes{}},
                                {"mls:00ff", crypto::Bytes{0x00, 0xff}},
                                {"mls:0AfF", crypto::Bytes{0x0a, 0xff}},
                                {"mls:0", std::nullopt},
                                {"mls:zz", std::nullopt},
                                {"mlx:00", std::nullopt},
                                {"ml", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(messages::decode_mls_ciphertext(c.text), c.bytes);
  }
  // Encoding writes lower-case hex, two digits per byte, so 0x01 keeps its leading zero and the
  // result decodes again.
  EXPECT_EQ(messages::encode_mls_ciphertext(crypto::Bytes{0xab, 0x01}), "mls:ab01");
}

}  // namespace
}  // namespace venlox::engine::testing
