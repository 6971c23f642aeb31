// The one mapper of a message row into the interface's record, read by column name.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine::message_store {
namespace {

using core::CoreResult;
using core::db::Connection;
using core::db::MessageRecord;

// Each test reads rows from an in-memory table that has the mapper's columns but no constraints,
// so a row can hold values such as a NULL ciphertext.
class MessageRecordRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec(
        "CREATE TABLE message (id TEXT, conversation_id TEXT, sender_id TEXT, ciphertext BLOB, content TEXT, "
        "reply_to_id TEXT, sent_at TEXT, edited_at TEXT, deleted_at TEXT, thread_id TEXT, undecryptable TEXT, "
        "send_state TEXT, link_preview TEXT, forward_origin TEXT, sent_at_source TEXT)"));
  }
  // Takes the SQL values of one row, all fifteen in the order of the table above. The table is
  // emptied first so that the single step lands on the row just inserted. Failures of the insert,
  // the prepare and the mapper all come back as the error.
  CoreResult<MessageRecord> read(std::string_view values) {
    (void)conn_->exec("DELETE FROM message");
    auto ins = conn_->exec(fmt::format("INSERT INTO message VALUES ({})", values));
    if (!ins) return std::unexpected(ins.error());
    // The select list comes from the mapper's own column set, so the statement and the mapper
    // agree on the position of each column.
    auto stmt = conn_->prepare(fmt::format("SELECT {} FROM message", message_record_columns().select_list()));
    if (!stmt) return std::unexpected(stmt.error());
    (void)stmt->step();
    return message_record_from(*stmt);
  }
  std::optional<Connection> conn_;
};

const char* kPreview = R"({"url":"https://x.org/a","title":" A\u202e  title ","description":"  ","theme":1})";

TEST_F(MessageRecordRow, FillsTheRecordFromTheFifteenColumns) {
  // Doubled braces are fmt's escape for a single one. The braces inside kPreview need none,
  // because it is passed as an argument.
  auto m = read(fmt::format("'m1', 'c1', 's1', x'00ab', 'see https://x.org/a now', 'r', 'T', 'E', NULL, 'th', NULL, "
                            "'pending', '{}', '{{\"kind\":\"discord\"}}', NULL",
                            kPreview));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->ciphertext, "mls:00ab");
  EXPECT_EQ(m->content, "see https://x.org/a now");
  EXPECT_EQ(m->reply_to_id, "r");
  EXPECT_EQ(m->thread_id, "th");
  EXPECT_EQ(m->send_state, "pending");
  EXPECT_FALSE(m->undecryptable);
  ASSERT_TRUE(m->link_preview);
  EXPECT_EQ(m->link_preview->title, "A title");
  EXPECT_FALSE(m->link_preview->description);
  EXPECT_EQ(m->origin_json, R"({"kind":"discord"})");
  EXPECT_FALSE(m->sent_at_from_service);
  auto from_service = read("'m2', 'c1', 's1', x'00', 'hi', NULL, 'T', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'service'");
  ASSERT_TRUE(from_service) << from_service.error().display();
  EXPECT_TRUE(from_service->sent_at_from_service) << "only the service vouches for its time";
}

// Both rows do store a preview and an origin, and the deleted one its content too, so their
// absence from the record is the mapper's doing. An empty blob still gives the bare "mls:" prefix.
TEST_F(MessageRecordRow, DeletedAndUndecryptableRowsCarryNoContentPreviewOrOrigin) {
  auto deleted = read(fmt::format("'m', 'c', 's', x'', 'https://x.org/a', NULL, 'T', NULL, 'D', NULL, NULL, NULL, "
                                  "'{}', '{{}}', NULL",
                                  kPreview));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->ciphertext, "mls:");
  EXPECT_FALSE(deleted->content);
  EXPECT_FALSE(deleted->link_preview);
  EXPECT_FALSE(deleted->origin_json);
  EXPECT_EQ(deleted->deleted_at, "D");

  auto lost = read(fmt::format("'m', 'c', 's', x'', NULL, NULL, 'T', NULL, NULL, NULL, 'stranded', NULL, '{}', '{{}}', NULL",
                               kPreview));
  ASSERT_TRUE(lost);
  // The column holds text, here 'stranded', and the record only a flag: a value sets it, while the
  // NULL in the first test leaves it false.
  EXPECT_TRUE(lost->undecryptable);
  EXPECT_FALSE(lost->link_preview);
  EXPECT_FALSE(lost->origin_json);
}

TEST_F(MessageRecordRow, ColumnTypeErrorsEndTheRead) {
  auto null_cipher = read("'m', 'c', 's', NULL, 'x', NULL, 'T', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  ASSERT_FALSE(null_cipher);
  // The index counts from zero, so 3 is the fourth selected column.
  EXPECT_NE(null_cipher.error().text().find("Invalid column type Null at index: 3, name: ciphertext"),
            std::string::npos);
}

TEST_F(MessageRecordRow, AColumnTheStatementDidNotSelectIsAnError) {
  auto stmt = conn_->prepare("SELECT id FROM message");
  ASSERT_TRUE(stmt);
  const MessageColumns only_id{MessageColumn::id};
  // The row pairs the statement with the set of columns it selected. A column outside that set
  // gives an error with its name; the statement has not even been stepped here.
  const MessageColumnRow row{*stmt, only_id};
  auto sender = row.text(MessageColumn::sender_id);
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().text(), "no such column: sender_id");
  EXPECT_EQ((MessageColumns{MessageColumn::sender_id, MessageColumn::sent_at_source}.select_list("m")),
            "m.sender_id, m.sent_at_source");
}

}  // namespace
}  // namespace venlox::engine::message_store
