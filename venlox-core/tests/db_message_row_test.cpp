/*
 * Checks which stored link previews link_preview_for_message gives back for a message's text, and
 * how the column getters and parameter binding refuse values that do not fit, on an in-memory
 * database opened afresh for each test.
 */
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
  }
  std::optional<Connection> conn_;
};

TEST_F(MessageRow, UnreadablePreviewsAreDroppedWithoutError) {
  struct Case {
    std::string stored;
    std::string text;
    bool kept;
  };
  // Only the array row is kept. Its link is found inside parentheses, whereas a letter right
  // before https means the text no longer holds that link.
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
  // 1.5 is no integer, 4294967296 is 2^32, one past the largest u32, and -1 lies below zero.
  // Column 5 is outside the three selected, 0 to 2.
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
