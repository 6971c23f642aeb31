// The outbox's statements over a real account database.
#include <algorithm>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "../../support/account_database_fixture.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {
namespace {

class OutboxRowsTest : public testing::AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  // The first value() unwraps the result and the second the optional. Either one throws when
  // empty, so a failed query ends the test instead of being compared as a number.
  std::int64_t count(const std::string& sql) { return db().query_optional_integer(sql).value().value(); }
  std::string text(const std::string& sql) { return db().query_optional_text(sql).value().value(); }

  // Messages built here share sender and content, so two calls with the same id and conversation
  // describe the same message, at most with another time.
  OutboxMessage message(std::string id, std::string sent_at, std::string conversation = "c1") {
    return OutboxMessage{.id = std::move(id),
                         .conversation_id = std::move(conversation),
                         .sender_id = "u1",
                         .content = "hello",
                         .sent_at = std::move(sent_at)};
  }
  // Queues a message and expects the answer for a row that still waits to be sent. It suits a new
  // id or a repeated unsent one; a delivered id would answer with a MessageRow and fail here. The
  // assertions return from this helper only, so the calling test runs on after a failure.
  void store(const OutboxMessage& m) {
    auto r = insert_outbox_message(db(), m, {});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(std::holds_alternative<NothingToStore>(*r));
  }
};
// ctest selects the suites by their lower-case names.
using outbox_rows = OutboxRowsTest;

TEST(outbox_message_id, AcceptsOnlyTwentySixCrockfordDigitsInEitherCase) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Crockford's base 32 leaves out I, L, O and U, hence the four ids that end in one of them, in
  // mixed case. The others miss the length by one either way (25 and 27 characters), hold a
  // hyphen, or are empty.
  const std::vector<Case> cases = {
      {"01HZY3K8Q4W5E6R7T8Y9ZABCDE", true},  {"01hzy3k8q4w5e6r7t8y9zabcde", true},
      {"01HZY3K8Q4W5E6R7T8Y9ZABCD", false},  {"01HZY3K8Q4W5E6R7T8Y9ZABCDEF", false},
      {"01HZY3K8Q4W5E6R7T8Y9ZABCDI", false}, {"01HZY3K8Q4W5E6R7T8Y9ZABCDl", false},
      {"01HZY3K8Q4W5E6R7T8Y9ZABCDO", false}, {"01HZY3K8Q4W5E6R7T8Y9ZABCDu", false},
      {"01HZY3K8Q4W5E6R7T8Y9ZABCD-", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto r = message_store::check_message_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (r) {
      // Lower case is accepted but not folded to upper case, so the id that comes back can be
      // compared byte for byte with the caller's.
      EXPECT_EQ(*r, c.id) << "stored unchanged";
    } else {
      EXPECT_EQ(r.error().display(), "invalid message id");
    }
  }
}

TEST_F(outbox_rows, RepeatedEnqueueStoresOneRowAndADeliveredOneIsReturned) {
  store(message("m1", "2026-01-01T00:00:00+00:00"));
  // The repeat comes five seconds later, yet the first time stays: enqueueing again does not move
  // a message back in the line.
  store(message("m1", "2026-01-01T00:00:05+00:00"));
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = 'm1'"), 1);
  EXPECT_EQ(text("SELECT sent_at FROM message WHERE id = 'm1'"), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(text("SELECT send_state FROM message WHERE id = 'm1'"), "pending");
  // A pending row holds its text in the content column and an empty ciphertext.
  EXPECT_EQ(count("SELECT length(ciphertext) FROM message WHERE id = 'm1'"), 0);

  ASSERT_TRUE(message_store::mark_row_sent(db(), "m1"));
  // Once delivered, the same call returns the stored row instead of NothingToStore, which tells
  // the caller that there is nothing left to send. The new time of :09 is ignored here too.
  auto again = insert_outbox_message(db(), message("m1", "2026-01-01T00:00:09+00:00"), {});
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<message_store::MessageRow>(*again));
  const auto& row = std::get<message_store::MessageRow>(*again);
  EXPECT_EQ(row.id, "m1");
  EXPECT_EQ(row.content, "hello");
  EXPECT_EQ(row.sent_at, "2026-01-01T00:00:00+00:00");
  // An empty send_state is what marks a row as delivered; pending, failed and rejected rows hold a
  // text there.
  EXPECT_FALSE(row.send_state);
}

TEST_F(outbox_rows, AnIdOfAnotherConversationOrSenderIsInUse) {
  store(message("m1", "2026-01-01T00:00:00+00:00"));
  // Each variant differs from the stored row in one respect, the conversation or the sender.
  // Either is enough to refuse the id, and the stored row keeps its own c1 and u1.
  auto other_conversation = message("m1", "2026-01-01T00:00:00+00:00", "c2");
  auto other_sender = message("m1", "2026-01-01T00:00:00+00:00");
  other_sender.sender_id = "u2";
  for (const auto& m : {other_conversation, other_sender}) {
    auto r = insert_outbox_message(db(), m, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "message id already in use");
  }
  EXPECT_EQ(text("SELECT conversation_id || sender_id FROM message WHERE id = 'm1'"), "c1u1");
}

TEST_F(outbox_rows, TheSourceIdComesFromAnOriginThatDecodes) {
  const std::string origin =
      R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"900","sent_at":1,"x":0})";
  struct Case {
    std::string id;
    std::optional<std::string> forward_origin;
    std::optional<std::string> source_id;
  };
  // The extra key x does not stop the first origin from decoding, and its message_id 900 becomes
  // the source id. The source name is matched by case, so "Discord" fails to decode and leaves the
  // source id null, just as text that is no JSON does.
  const Case cases[] = {
      {"m1", origin, "900"},
      {"m2", R"({"source":"Discord","author_id":"42","author_name":"Ada","message_id":"900","sent_at":1})", std::nullopt},
      {"m3", std::string("not an origin"), std::nullopt},
      {"m4", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = message(c.id, "2026-01-01T00:00:00+00:00");
    m.forward_origin = c.forward_origin;
    // An origin that does not decode is no error: the message is stored all the same, and just the
    // derived column stays null.
    store(m);
    auto stmt = db().prepare("SELECT forward_origin, origin_source_id FROM message WHERE id = ?1", {std::string_view(c.id)});
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value());
    // The stored text is kept as given: the send decides what of it is sealed.
    EXPECT_EQ(stmt->optional_text(0).value(), c.forward_origin) << c.id;
    EXPECT_EQ(stmt->optional_text(1).value(), c.source_id) << c.id;
  }
}

TEST_F(outbox_rows, AttachmentsTurnTheContentIntoThePendingEnvelope) {
  // The two files set different optional fields, so the envelope below shows that an unset one is
  // left out: a.png has no sens or pv, b.mp4 no bh, w or h.
  std::vector<OutboxAttachmentMeta> metas = {
      {.filename = "a.png", .content_type = "image/png", .blurhash = "LKO2", .width = 4, .height = 3, .size = 10},
      {.filename = "b.mp4", .content_type = "video/mp4", .poster = "AAAA", .size = 20, .sensitive = true}};
  auto m = message("m1", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(insert_outbox_message(db(), m, metas));
  EXPECT_EQ(text("SELECT content FROM message WHERE id = 'm1'"),
            R"({"_att":[{"name":"a.png","ct":"image/png","size":10,"bh":"LKO2","w":4,"h":3},)"
            R"({"name":"b.mp4","ct":"video/mp4","size":20,"sens":true,"pv":"AAAA"}],"_txt":"hello"})");
  // With an empty text the _txt key is dropped altogether, not written as an empty string.
  EXPECT_EQ(pending_attachment_envelope("", metas).find("_txt"), std::string::npos);
}

TEST_F(outbox_rows, SendStateTouchesOnlyUnsentRowsAndTheListSkipsRejectedAndDelivered) {
  // Stored out of time order, with m2 and m1b at the same second, so the expected lists prove a
  // sort by time and then by id: m1b comes before m2.
  store(message("m3", "2026-01-01T00:00:02+00:00"));
  store(message("m2", "2026-01-01T00:00:01+00:00"));
  store(message("m1b", "2026-01-01T00:00:01+00:00"));
  store(message("m4", "2026-01-01T00:00:03+00:00"));
  store(message("m5", "2026-01-01T00:00:04+00:00"));
  ASSERT_TRUE(message_store::set_send_state(db(), "m3", "failed"));
  ASSERT_TRUE(message_store::set_send_state(db(), "m4", "rejected"));
  ASSERT_TRUE(message_store::mark_row_sent(db(), "m5"));
  // Setting a state on a delivered row succeeds but changes nothing. Otherwise a late failure
  // report would put a delivered message back among the unsent ones.
  ASSERT_TRUE(message_store::set_send_state(db(), "m5", "failed"));
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = 'm5' AND send_state IS NULL"), 1);
  // The failed m3 is still listed as unsent, while the rejected m4 and the delivered m5 are not.
  auto ids = message_store::list_unsent_message_ids(db());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"m1b", "m2", "m3"}));
  // The bound is m4's own time and id. The failed m3 is earlier, at :02 against :03, but does not
  // count as being ahead, so it holds up nothing behind it.
  auto ahead = message_store::list_pending_ahead(db(), "c1", "2026-01-01T00:00:03+00:00", "m4");
  ASSERT_TRUE(ahead);
  EXPECT_EQ(*ahead, (std::vector<std::string>{"m1b", "m2"})) << "only 'pending' rows ahead";
}

TEST_F(outbox_rows, RestampKeepsTheLineInOrder) {
  // m1 is sealed first; m2 and m3 were queued within the same microsecond, m5 later than S,
  // and m6 right at that later time.
  const std::string t0 = "2026-01-01T00:00:00.000001+00:00";
  for (const auto& [id, at] : std::vector<std::pair<std::string, std::string>>{
           {"m1", t0}, {"m2", t0}, {"m3", t0}, {"m5", "2026-01-01T00:00:09+00:00"}, {"m6", "2026-01-01T00:00:09+00:00"}})
    store(message(id, at));
  store(message("other", t0, "c2"));
  // m1 takes the given instant S, written with three decimals: 05.5 becomes 05.500. The rows
  // behind it must stay behind, so m2 and m3, whose old times now lie before S, follow at one
  // microsecond steps, 05.500001 and 05.500002.
  auto s = message_store::restamp_unsent_line(db(), "m1", "c1", t0, "2026-01-01T00:00:05.5+00:00");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*s, "2026-01-01T00:00:05.500+00:00");
  EXPECT_EQ(text("SELECT sent_at FROM message WHERE id = 'm2'"), "2026-01-01T00:00:05.500001+00:00");
  EXPECT_EQ(text("SELECT sent_at FROM message WHERE id = 'm3'"), "2026-01-01T00:00:05.500002+00:00");
  // Already later than the row before it, so it keeps its time. m6 had exactly the same time and
  // is moved one microsecond past it, to 09.000001, which makes the times in the line strictly
  // increasing.
  EXPECT_EQ(text("SELECT sent_at FROM message WHERE id = 'm5'"), "2026-01-01T00:00:09+00:00");
  EXPECT_EQ(text("SELECT sent_at FROM message WHERE id = 'm6'"), "2026-01-01T00:00:09.000001+00:00");
  EXPECT_EQ(text("SELECT sent_at FROM message WHERE id = 'other'"), t0) << "another conversation";

  // A stored time later than now wins.
  auto later = message_store::restamp_unsent_line(db(), "m5", "c1", "2026-01-01T00:00:09+00:00", "2026-01-01T00:00:01+00:00");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "2026-01-01T00:00:09+00:00");
}

// The line a restamp reports behind its row is the one it left: each row of it, restamped on
// its own at the same instant, keeps the reported time and moves nothing. A row whose stored
// time is written otherwise than this client writes times leaves the line unreported.
TEST_F(outbox_rows, RestampReportsTheLineBehindItAsItLeftIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // (id, sent_at), m1 first
    std::vector<std::pair<std::string, std::string>> behind;
  };
  const std::string t0 = "2026-01-01T00:00:00.000001+00:00";
  // Already in the three-decimal form that a restamp writes, so the returned time can be compared
  // with it directly.
  const std::string now = "2026-01-01T00:00:05.500+00:00";
  const std::vector<Case> cases = {
      {"moved and kept rows",
       {{"m1", t0}, {"m2", t0}, {"m3", t0}, {"m5", "2026-01-01T00:00:09+00:00"}, {"m6", "2026-01-01T00:00:09+00:00"}},
       {{"m2", "2026-01-01T00:00:05.500001+00:00"},
        {"m3", "2026-01-01T00:00:05.500002+00:00"},
        {"m5", "2026-01-01T00:00:09+00:00"},
        {"m6", "2026-01-01T00:00:09.000001+00:00"}}},
      {"a kept time written with a Z", {{"m1", t0}, {"m2", t0}, {"m5", "2026-01-01T00:00:09Z"}}, {}},
      {"the row's own time written with a Z", {{"m1", "2026-01-01T00:00:00Z"}, {"m2", "2026-01-01T00:00:01+00:00"}}, {}},
      {"nothing behind", {{"m1", t0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same ids, and storing an unsent id again would keep the earlier case's
    // time.
    ASSERT_TRUE(db().exec("DELETE FROM message"));
    for (const auto& [id, at] : c.rows) store(message(id, at));
    message_store::LineBehind behind;
    // The last argument receives the line behind m1. In the two cases with a Z the restamp itself
    // still succeeds and returns the same time; just the report stays empty.
    auto s = message_store::restamp_unsent_line(db(), "m1", "c1", c.rows.front().second, now, &behind);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, now);
    EXPECT_EQ(behind.rows, c.behind);
    // One text with each id and time, so a changed time on any row shows as a difference.
    const std::string line = "SELECT group_concat(id || '@' || sent_at, ' ') FROM (SELECT id, sent_at FROM message "
                             "ORDER BY sent_at, id)";
    const std::string before = text(line);
    for (const auto& [id, at] : behind.rows) {
      // Takes the reported time as the row's stored one. For m2 that is 05.500001 against now at
      // 05.500: the stored time is later and wins, and m3 at 05.500002 is already behind it, so no
      // row moves.
      auto own = message_store::restamp_unsent_line(db(), id, "c1", at, now);
      ASSERT_TRUE(own) << own.error().display();
      EXPECT_EQ(*own, at) << id;
    }
    EXPECT_EQ(text(line), before) << "a restamp of a row behind moved the line";
  }
}

TEST_F(outbox_rows, ChunksFillThePlaceholderAndStopWhenTheRowWent) {
  // One byte more than 1 MiB, so the file takes two chunks and the second holds a single byte.
  const std::size_t size = 1'048'577;
  OutboxAttachmentMeta meta{.filename = "f.bin", .content_type = "application/octet-stream", .size = size};
  // The placeholder reserves the full declared size up front; the chunks then overwrite it in
  // place and cannot make it grow.
  auto row_id = insert_outbox_attachment_placeholder(db(), "m1", 0, meta);
  ASSERT_TRUE(row_id) << row_id.error().display();
  std::vector<std::uint8_t> first(1'048'576, 0xAB), second(1, 0xCD);
  ASSERT_TRUE(write_outbox_attachment_chunk(db(), *row_id, "m1", 0, 0, first));
  ASSERT_TRUE(write_outbox_attachment_chunk(db(), *row_id, "m1", 0, 1'048'576, second));
  EXPECT_EQ(count("SELECT length(data) FROM outbox_attachment WHERE message_id = 'm1'"), static_cast<std::int64_t>(size));
  // substr counts from 1, so these are the last byte of the first chunk (AB) and the sole byte of
  // the second (CD).
  EXPECT_EQ(text("SELECT hex(substr(data, 1048576, 2)) FROM outbox_attachment WHERE message_id = 'm1'"), "ABCD");
  // The offset is valid but the length is not: 1,048,576 + 1,048,576 ends far beyond the 1,048,577
  // bytes reserved.
  EXPECT_FALSE(write_outbox_attachment_chunk(db(), *row_id, "m1", 0, 1'048'576, first)) << "past the blob's end";
  // The row id exists, but the row belongs to position 0. A chunk must match the message and
  // position as well as the row id, and a mismatch is reported like a removed row.
  auto wrong_position = write_outbox_attachment_chunk(db(), *row_id, "m1", 1, 0, second);
  ASSERT_FALSE(wrong_position);
  EXPECT_EQ(wrong_position.error().display(), "the attachment being stored for m1 was removed");
  ASSERT_TRUE(delete_outbox_attachments(db(), "m1"));
  auto removed = write_outbox_attachment_chunk(db(), *row_id, "m1", 0, 0, second);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "the attachment being stored for m1 was removed");
}

// A reader handing out `total` bytes of a counting pattern in pieces of at most `piece`.
AttachmentPieceReader pattern_reader(std::uint64_t total, std::size_t piece, std::uint64_t& handed) {
  // The count lives with the caller, who must keep it alive as long as the reader. It cannot pass
  // the total, so the subtraction below does not wrap, and at the end the reader returns 0.
  return [total, piece, &handed](std::span<std::uint8_t> into) -> core::CoreResult<std::size_t> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), piece, total - handed}));
    // 251 does not divide the 1 MiB piece size, so each piece starts at another value and a
    // repeated or swapped piece would show in the stored bytes.
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<std::uint8_t>((handed + i) % 251);
    handed += n;
    return n;
  };
}

TEST_F(outbox_rows, AFileRowIsWrittenWholeInOneTransaction) {
  // Three full pieces and a rest of five bytes, so the last read fills just a part of the buffer.
  const std::uint64_t size = 3 * 1'048'576 + 5;
  const std::int64_t cache_before = count("PRAGMA cache_size");
  OutboxAttachmentMeta meta{.filename = "f.bin", .content_type = "application/octet-stream", .size = size};
  std::uint64_t handed = 0;
  std::vector<std::uint8_t> buffer(1'048'576);
  // Starts at a count that no query can give, so a callback that is not called fails the check
  // below.
  std::int64_t rows_while_writing = -1;
  auto row = store_outbox_attachment_file(db(), "m1", 0, meta, pattern_reader(size, buffer.size(), handed), buffer,
                                          [&] { rows_while_writing = count("SELECT count(*) FROM outbox_attachment"); });
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(rows_while_writing, 1) << "the placeholder stands inside the transaction";
  EXPECT_EQ(count("SELECT length(data) FROM outbox_attachment WHERE message_id = 'm1'"), static_cast<std::int64_t>(size));
  EXPECT_EQ(count("SELECT rowid FROM outbox_attachment WHERE message_id = 'm1'"), *row);
  // Bytes across the pieces' boundaries and the last one.
  EXPECT_EQ(text("SELECT hex(substr(data, 1048576, 2)) FROM outbox_attachment"),
            fmt::format("{:02X}{:02X}", 1048575u % 251, 1048576u % 251));
  // The file's last byte: position 3,145,733 counted from 1 is offset 3,145,732, where the pattern
  // gives 200, or C8.
  EXPECT_EQ(text("SELECT hex(substr(data, 3145733, 1)) FROM outbox_attachment"), fmt::format("{:02X}", 3145732u % 251));
  EXPECT_EQ(count("PRAGMA cache_size"), cache_before) << "the cache is back to its size";
  auto listed = read_outbox_attachment_rows(db(), "m1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).position, 0);
  EXPECT_EQ(listed->at(0).uploaded, std::nullopt);
}

TEST_F(outbox_rows, AFileRowThatCannotBeWrittenWholeLeavesNoRow) {
  // The declared size, which the reader then misses by one byte in either direction. Both the
  // missing and the surplus byte must be found, since the placeholder alone would already have the
  // right length.
  const std::uint64_t size = 2 * 1'048'576;
  const std::int64_t cache_before = count("PRAGMA cache_size");
  struct Case {
    std::string name;
    std::uint64_t bytes_read;  // what the reader hands out before its end
    bool reader_fails = false;
    bool row_removed = false;
    std::string error;
  };
  const std::vector<Case> cases = {
      {.name = "short", .bytes_read = size - 1, .error = "Database error: BLOB size mismatch"},
      {.name = "long", .bytes_read = size + 1, .error = "Database error: BLOB size mismatch"},
      {.name = "read error", .bytes_read = size, .reader_fails = true, .error = "read attachment f.bin: gone"},
      {.name = "row removed", .bytes_read = size, .row_removed = true,
       .error = "the attachment being stored for m1 was removed"},
  };
  // Another file of the message, stored before, is not touched by the failure.
  ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 0, {.filename = "a", .content_type = "t/a"}, std::vector<std::uint8_t>{7}));
  for (const auto& c : cases) {
    OutboxAttachmentMeta meta{.filename = "f.bin", .content_type = "application/octet-stream", .size = size};
    std::uint64_t handed = 0;
    std::vector<std::uint8_t> buffer(1'048'576);
    AttachmentPieceReader read = pattern_reader(c.bytes_read, buffer.size(), handed);
    if (c.reader_fails) {
      // The wrapped reader is captured by copy because the variable is being reassigned; by
      // reference it would call itself. The byte count is still shared, so the first piece passes
      // and the next call fails, with the row half written.
      read = [&handed, inner = read](std::span<std::uint8_t> into) -> core::CoreResult<std::size_t> {
        if (handed >= 1'048'576) return std::unexpected(core::CoreError::message("read attachment f.bin: gone"));
        return inner(into);
      };
    }
    std::function<void()> meddle;
    // Deletes the placeholder through the same connection while the file is being stored. The
    // condition on position spares the neighbouring file at position 0, which is checked below.
    if (c.row_removed) meddle = [&] { ASSERT_TRUE(db().execute("DELETE FROM outbox_attachment WHERE position = 1")); };
    auto row = store_outbox_attachment_file(db(), "m1", 1, meta, read, buffer, meddle);
    ASSERT_FALSE(row) << c.name;
    EXPECT_EQ(row.error().display(), c.error) << c.name;
    // Whatever the cause, the placeholder is gone as well: a row left behind would look like a
    // complete file of the right size.
    EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment WHERE position = 1"), 0) << c.name;
    EXPECT_EQ(text("SELECT hex(data) FROM outbox_attachment WHERE position = 0"), "07") << c.name;
    // The cache size must come back on the failing paths too, since the connection is used
    // further.
    EXPECT_EQ(count("PRAGMA cache_size"), cache_before) << c.name;
  }
}

TEST_F(outbox_rows, AFinishedUploadIsKeptInItsFilesRowOnly) {
  ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 0, {.filename = "a", .content_type = "t/a"}, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 3, {.filename = "b", .content_type = "t/b"}, std::vector<std::uint8_t>{2}));
  // The three files pair up so that each of the other two shares just one part of the key with m1
  // at position 3: m1 has another position, m2 another message.
  ASSERT_TRUE(insert_outbox_attachment(db(), "m2", 3, {.filename = "c", .content_type = "t/c"}, std::vector<std::uint8_t>{3}));
  ASSERT_TRUE(record_finished_upload(db(), "m1", 3, R"({"key":"media/x.enc"})"));
  auto listed = read_outbox_attachment_rows(db(), "m1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).position, 0);
  EXPECT_EQ(listed->at(0).uploaded, std::nullopt);
  EXPECT_EQ(listed->at(1).position, 3);
  EXPECT_EQ(listed->at(1).uploaded, R"({"key":"media/x.enc"})");
  EXPECT_EQ(count("SELECT count(*) FROM outbox_upload"), 1) << "m2's file is another";
  // A file can be gone by the time its upload ends. Recording the upload then succeeds without
  // storing anything.
  ASSERT_TRUE(record_finished_upload(db(), "m9", 0, R"({"key":"media/y.enc"})"));
  EXPECT_EQ(count("SELECT count(*) FROM outbox_upload"), 1) << "a reference to no file is not kept";
}

// Keeping the reference at the end of a large file's upload writes a few pages, not the
// file's bytes again (a rewrite of its row would write every one of its pages).
TEST_F(outbox_rows, KeepingAFinishedUploadLeavesTheFilesBytesUnwritten) {
  const std::uint64_t size = 4 * 1'048'576 + 3;
  OutboxAttachmentMeta meta{.filename = "f.bin", .content_type = "application/octet-stream", .size = size};
  std::uint64_t handed = 0;
  std::vector<std::uint8_t> buffer(1'048'576);
  ASSERT_TRUE(store_outbox_attachment_file(db(), "m1", 0, meta, pattern_reader(size, buffer.size(), handed), buffer));
  const std::string bytes_before = text("SELECT hex(data) FROM outbox_attachment");
  // SQLite counts the pages this connection has written from its cache. The last argument leaves
  // the counter running, so the cost of a step is the difference between two readings.
  const auto pages_written = [&] {
    int current = 0, highest = 0;
    sqlite3_db_status(db().raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
    return current;
  };
  const int before = pages_written();
  ASSERT_TRUE(record_finished_upload(db(), "m1", 0, R"({"key":"media/x.enc"})"));
  const int written = pages_written() - before;
  EXPECT_GT(written, 0) << "the reference was written";
  // The file's bytes alone would fill 4,194,307 / 65,536 = 64 pages of that size, so a limit of 8
  // tells a small write from a rewrite of the row.
  EXPECT_LT(written, 8) << "the row's " << size / 65536 << " pages of bytes were written again";
  EXPECT_EQ(text("SELECT hex(data) FROM outbox_attachment"), bytes_before);
  EXPECT_EQ(read_outbox_attachment_rows(db(), "m1").value().at(0).uploaded, R"({"key":"media/x.enc"})");
}

// A kept reference goes with its file's row however the row goes, and never reaches a file
// stored anew at the same message and position; a reference an earlier build kept in the
// row itself is still read.
TEST_F(outbox_rows, AKeptReferenceGoesWithItsFileAndNeverReachesAFileStoredAnew) {
  struct Case {
    std::string name;
    std::string then;  // what happens to m1's file at position 0 after its upload is kept
    std::optional<std::string> listed;
  };
  // Each statement acts on the row directly and not through the outbox's functions. With SQLite, a
  // REPLACE fires delete triggers for the row it takes out just when recursive triggers are on, so
  // "stored anew" is a different path from the plain DELETE in "sent".
  const std::vector<Case> cases = {
      {"kept", "", R"({"key":"new"})"},
      {"sent", "DELETE FROM outbox_attachment WHERE message_id = 'm1' AND link_preview = 0", std::nullopt},
      {"stored anew", "INSERT OR REPLACE INTO outbox_attachment (message_id, position, filename, content_type, data) "
                      "VALUES ('m1', 0, 'again', 't/a', x'02')",
       std::nullopt},
      {"earlier build's", "UPDATE outbox_attachment SET uploaded = '{\"key\":\"old\"}'; DELETE FROM outbox_upload",
       R"({"key":"old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().exec("DELETE FROM outbox_attachment"));
    ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 0, {.filename = "a", .content_type = "t/a"}, std::vector<std::uint8_t>{1}));
    ASSERT_TRUE(insert_outbox_attachment(db(), "m2", 0, {.filename = "b", .content_type = "t/b"}, std::vector<std::uint8_t>{2}));
    ASSERT_TRUE(record_finished_upload(db(), "m1", 0, R"({"key":"new"})"));
    // A second message with a file at the same position, to show that what happens to m1's
    // reference leaves this one alone.
    ASSERT_TRUE(record_finished_upload(db(), "m2", 0, R"({"key":"other"})"));
    if (!c.then.empty()) { ASSERT_TRUE(db().exec(c.then)); }
    auto listed = read_outbox_attachment_rows(db(), "m1");
    ASSERT_TRUE(listed);
    if (c.name == "sent") {
      EXPECT_TRUE(listed->empty());
      // Asked of the table itself, because the listing starts from the files and would not show an
      // orphaned reference.
      EXPECT_EQ(count("SELECT count(*) FROM outbox_upload WHERE message_id = 'm1'"), 0) << "the reference outlived its file";
    } else {
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->at(0).uploaded, c.listed);
    }
    // That case's statements have no WHERE, so they replace m2's reference as well and the check
    // would not hold.
    if (c.name != "earlier build's") {
      EXPECT_EQ(read_outbox_attachment_rows(db(), "m2").value().at(0).uploaded, R"({"key":"other"})");
    }
  }
}

TEST_F(outbox_rows, RemovingAMessagesFilesLeavesTheSecureDeleteSettingAsItWas) {
  for (const char* setting : {"ON", "OFF", "FAST"}) {
    ASSERT_TRUE(db().exec(std::string("PRAGMA secure_delete = ") + setting));
    // Read back instead of written as a constant, since the setting is given as a word and
    // returned as a number.
    const auto before = count("PRAGMA secure_delete");
    ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 0, {.filename = "a", .content_type = "t/a"},
                                         std::vector<std::uint8_t>(20'000, 9)));
    ASSERT_TRUE(delete_outbox_attachments(db(), "m1"));
    EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment"), 0) << setting;
    EXPECT_EQ(count("PRAGMA secure_delete"), before) << setting;
  }
}

TEST_F(outbox_rows, AttachmentRowsReadBackInPositionOrderWithoutTheThumbnail) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // Position 1 is stored before position 0, so reading in insertion order would fail the checks
  // below.
  ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 1, {.filename = "b", .content_type = "t/b", .width = 7}, bytes));
  ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 0, {.filename = "a", .content_type = "t/a", .sensitive = true}, {}));
  // The preview's thumbnail shares the table with the files, marked by link_preview = 1 and put at
  // the largest 32-bit position. It must not be listed as a file of the message, hence two rows
  // and not three.
  ASSERT_TRUE(db().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data, "
                           "link_preview) VALUES ('m1', 2147483647, 'link-preview.jpg', 'image/jpeg', X'00', 1)"));
  auto rows = read_outbox_attachment_rows(db(), "m1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].filename, "a");
  EXPECT_TRUE((*rows)[0].sensitive);
  EXPECT_EQ((*rows)[0].size, 0);
  EXPECT_EQ((*rows)[1].filename, "b");
  // The size comes from the stored bytes: none was given in the metadata, and three bytes were
  // stored.
  EXPECT_EQ((*rows)[1].size, 3);
  EXPECT_EQ((*rows)[1].width, 7u);
}

TEST_F(outbox_rows, DeleteUnsentRowsLeavesDeliveredMessages) {
  store(message("m1", "2026-01-01T00:00:00+00:00"));
  store(message("m2", "2026-01-01T00:00:00+00:00"));
  ASSERT_TRUE(message_store::mark_row_sent(db(), "m2"));
  ASSERT_TRUE(insert_outbox_attachment(db(), "m1", 0, {.filename = "a", .content_type = "t/a"}, {}));
  // The result tells whether an unsent row was deleted. For m1 its attachment goes too; for the
  // delivered m2 the answer is false, which is not an error, and the row stays.
  EXPECT_EQ(delete_unsent_message_rows(db(), "m1"), true);
  EXPECT_EQ(delete_unsent_message_rows(db(), "m2"), false);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment"), 0);
}

TEST_F(outbox_rows, LeaseUpsertIsTheArbiterBetweenHolders) {
  const std::int64_t now = 1'000'000;
  EXPECT_EQ(upsert_outbox_claim(db(), "k", "app:A", now), true) << "free";
  // One holder at a time: A's claim is still live 29,999 ms after it was taken, so B is refused. A
  // itself may take it again, as the next line shows.
  EXPECT_EQ(upsert_outbox_claim(db(), "k", "app:B", now + 29'999), false) << "live claim of another";
  EXPECT_EQ(upsert_outbox_claim(db(), "k", "app:A", now + 10), true) << "own claim";
  EXPECT_EQ(outbox_claim_is_mine(db(), "k", "app:A", now + 10), true);
  EXPECT_EQ(outbox_claim_is_mine(db(), "k", "app:B", now + 10), false);
  EXPECT_TRUE(claimed_elsewhere(db(), "k", "app:B", now + 10));
  // A last took the claim at now + 10, so the lease ends exactly at now + 10 + kLeaseMs, and that
  // instant already counts as expired.
  EXPECT_EQ(upsert_outbox_claim(db(), "k", "app:B", now + 10 + kLeaseMs), true) << "expired";
  // A renewal matches on the holder and reports how many rows it changed. Zero tells A that B has
  // taken over, and A must not go on as if it held the claim.
  EXPECT_EQ(renew_outbox_claim(db(), "k", "app:A", now + 20), 0) << "lost";
  // A late release by the former holder succeeds but deletes nothing; otherwise A would free a
  // claim that B is relying on.
  ASSERT_TRUE(delete_outbox_claim(db(), "k", "app:A"));
  EXPECT_EQ(text("SELECT holder FROM outbox_claim WHERE key = 'k'"), "app:B") << "release deletes only its own";
}

TEST_F(outbox_rows, OpeningClearsStaleClaimsOfItsKindButASharedKindOnlyExpiredOnes) {
  const std::int64_t now = 5'000'000;
  ASSERT_TRUE(db().execute(
      "INSERT INTO outbox_claim VALUES ('a-old', 'app:OLD', 9000000), ('a-me', 'app:ME', 9000000), "
      "('i-live', 'invoke:SIB', 9000000), ('i-dead', 'invoke:GONE', 4000000), ('i-me', 'invoke:ME', 1)"));
  // For "app" a claim of another holder goes even though it has not expired: a-old runs until
  // 9,000,000 with now at 5,000,000. The result is the number of claims removed.
  ASSERT_EQ(core::db::release_stale_outbox_claims(db(), "app", "app:ME", now), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_claim WHERE key = 'a-old'"), 0);
  // For "invoke" other holders may be alive at the same time, so just the expired i-dead
  // (4,000,000) goes and i-live stays. The opener's own claim is kept even when expired, as i-me
  // with its time of 1 shows.
  ASSERT_EQ(core::db::release_stale_outbox_claims(db(), "invoke", "invoke:ME", now), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_claim WHERE key = 'i-dead'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_claim WHERE key IN ('a-me', 'i-live', 'i-me')"), 3);
}

}  // namespace
}  // namespace venlox::engine::outbox
