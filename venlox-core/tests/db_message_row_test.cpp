#include <gtest/gtest.h>

#include <fmt/core.h>

#include "venlox/core/db/message_row.hpp"

using namespace venlox::core;
using namespace venlox::core::db;

namespace {

class MessageRow : public ::testing::Test {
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
  CoreResult<MessageRecord> read(std::string_view values) {
    (void)conn_->exec("DELETE FROM message");
    auto ins = conn_->exec(fmt::format("INSERT INTO message VALUES ({})", values));
    if (!ins) return std::unexpected(ins.error());
    auto stmt = conn_->prepare(fmt::format("SELECT {} FROM message", kMessageColumns));
    if (!stmt) return std::unexpected(stmt.error());
    (void)stmt->step();
    return message_from_row(*stmt);
  }
  std::optional<Connection> conn_;
};

const char* kPreview = R"({"url":"https://x.org/a","title":" A\u202e  title ","description":"  ","theme":1})";

TEST_F(MessageRow, FillsTheRecordFromTheFifteenColumns) {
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

TEST_F(MessageRow, DeletedAndUndecryptableRowsCarryNoContentPreviewOrOrigin) {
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
  EXPECT_TRUE(lost->undecryptable);
  EXPECT_FALSE(lost->link_preview);
  EXPECT_FALSE(lost->origin_json);
}

TEST_F(MessageRow, UnreadablePreviewsAreDroppedWithoutError) {
  struct Case {
    std::string stored;
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"not json", "https://x.org/a", false},
      {R"({"url":"https://x.org/a"})", "https://x.org/a", false},                   // no title
      {R"({"url":"https://x.org/a","title":"t","title":"u"})", "https://x.org/a", false},  // repeated key
      {R"(["https://x.org/a","t",null,null])", "(https://x.org/a)", true},          // array form
      {R"({"url":"http://x.org/a","title":"t"})", "http://x.org/a", false},          // not https
      {R"({"url":"https://x.org/a","title":"t"})", "xhttps://x.org/a", false},       // not a link of its own
      {R"({"url":"https://x.org/a","title":"\u0007"})", "https://x.org/a", false},   // empty after cleaning
  };
  for (const auto& c : cases) EXPECT_EQ(link_preview_for_message(c.stored, c.text).has_value(), c.kept) << c.stored;
}

TEST_F(MessageRow, ColumnTypeErrorsEndTheRead) {
  auto null_cipher = read("'m', 'c', 's', NULL, 'x', NULL, 'T', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  ASSERT_FALSE(null_cipher);
  EXPECT_NE(null_cipher.error().text().find("Invalid column type Null at index: 3, name: ciphertext"),
            std::string::npos);
  auto stmt = conn_->prepare("SELECT 1.5, 4294967296, -1");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_FALSE(stmt->integer(0));
  EXPECT_FALSE(stmt->u32(1));
  EXPECT_FALSE(stmt->u32(2));
  EXPECT_FALSE(stmt->text(5));
  auto two = conn_->prepare("SELECT ?1, ?2", {SqlValue(std::int64_t{1})});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "Wrong number of parameters passed to query. Got 1, needed 2");
}

}  // namespace
