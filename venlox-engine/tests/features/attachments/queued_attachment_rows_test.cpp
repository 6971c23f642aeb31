// The outbox rows an upload reads: the listed metadata of each attachment (the 32-bit
// columns' range and NULL rules), the link-preview image of a message, and a range of an
// attachment's bytes read straight out of its blob, looked up afresh at every call.
#include <atomic>

#include "../../support/outbox_fixture.hpp"
#include "venlox/engine/attachments/queued_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::testing {
namespace {

constexpr std::string_view kQueuedMessage = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";

class queued_attachment_rows : public OutboxDatabaseTest {
 protected:
  // The width is spliced into the statement as SQL text, since the cases need NULL, a text literal
  // and integers beyond 32 bits in its place. The remaining values are bound, the height is fixed
  // at 7 and the data is that many zero bytes.
  void insert_row(std::int64_t position, const std::string& width_sql, std::int64_t bytes, int link_preview = 0) {
    auto done = db().execute(
        "INSERT INTO outbox_attachment (message_id, position, filename, content_type, data, width, height, "
        "link_preview) VALUES (?1, ?2, 'a.bin', 'application/octet-stream', zeroblob(?3), " + width_sql + ", 7, ?4)",
        {kQueuedMessage, position, bytes, static_cast<std::int64_t>(link_preview)});
    ASSERT_TRUE(done) << done.error().display();
  }
  // The index counts the message's attachments in order and is not the position column: rows at
  // positions 3 and 5 are index 0 and 1. The buffer's size is the most that one call reads.
  core::CoreResult<std::size_t> piece(std::int64_t index, std::uint64_t offset, std::vector<std::uint8_t>& buffer) {
    return run(attachments::read_attachment_piece(handle(), std::string(kQueuedMessage), index, offset, buffer));
  }
};

// The column holds 64-bit integers but is read as an unsigned 32-bit value, so 4294967295 (2^32 -
// 1) is the last that converts. NULL is no error and gives no width.
TEST_F(queued_attachment_rows, TheWidthColumnConvertsByItsRange) {
  struct Case {
    std::string width_sql;
    std::optional<std::uint32_t> width;  // none with `error`: the row does not convert
    std::string error;
  };
  const std::vector<Case> cases = {
      {"-1", std::nullopt, "Database error: Integral value out of range at index 4: -1"},
      {"NULL", std::nullopt, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "Database error: Integral value out of range at index 4: 4294967296"},
      {"'wide'", std::nullopt, "Database error: Invalid column type Text at index: 4, name: width (expected Integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width_sql);
    // Each case inserts at position 0 and expects exactly one row, and a leftover row that does
    // not convert would make the next read fail.
    ASSERT_TRUE(db().execute("DELETE FROM outbox_attachment"));
    insert_row(0, c.width_sql, 10);
    auto rows = outbox::read_outbox_attachment_rows(db(), kQueuedMessage);
    if (!c.error.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().width, c.width);
    EXPECT_EQ(rows->front().height, 7u);
    EXPECT_EQ(rows->front().size, 10);
  }
}

TEST_F(queued_attachment_rows, ThePreviewImageIsReadWithItsBytesAndNeedsItsSize) {
  // A message without a preview is a success that holds nothing, so the result and the optional
  // inside it are checked separately.
  auto none = outbox::load_link_preview_image(db(), kQueuedMessage);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  insert_row(0, "5", 10);  // an attachment, not the preview
  insert_row(2147483647, "640", 3, 1);
  auto image = outbox::load_link_preview_image(db(), kQueuedMessage);
  ASSERT_TRUE(image && *image);
  EXPECT_EQ((*image)->data, std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ((*image)->width, 640u);
  EXPECT_EQ((*image)->height, 7u);
  // The same NULL that an ordinary attachment may have in its width is an error for a preview,
  // which must come with its dimensions.
  ASSERT_TRUE(db().execute("UPDATE outbox_attachment SET width = NULL WHERE link_preview = 1"));
  auto unsized = outbox::load_link_preview_image(db(), kQueuedMessage);
  ASSERT_FALSE(unsized);
  EXPECT_NE(unsized.error().display().find("Invalid column type Null"), std::string::npos) << unsized.error().display();
}

TEST_F(queued_attachment_rows, PiecesFollowTheBlobToItsEnd) {
  insert_row(3, "NULL", 100);
  insert_row(5, "NULL", 10'000'000);
  // Replaces the zero bytes with 10,000,000 'x' characters, so that a piece really filled from the
  // blob can be told from the zeroed buffer.
  ASSERT_TRUE(db().execute("UPDATE outbox_attachment SET data = CAST(printf('%.*c', 10000000, 'x') AS BLOB) WHERE "
                           "position = 5"));
  std::vector<std::uint8_t> buffer(4'194'304);
  std::vector<std::size_t> counts;
  std::uint64_t offset = 0;
  for (int call = 0; call < 4; ++call) {
    auto n = piece(1, offset, buffer);
    ASSERT_TRUE(n) << n.error().display();
    counts.push_back(*n);
    // A count of 0 would make *n - 1 wrap around and index far outside the buffer.
    if (*n) { EXPECT_EQ(buffer[*n - 1], 'x'); }
    offset += *n;
  }
  // Two full pieces of 4 MiB take 8,388,608 bytes, which leaves 1,611,392 for the third. The
  // fourth begins at the end and reads 0, the sign that the blob is finished.
  EXPECT_EQ(counts, (std::vector<std::size_t>{4'194'304, 4'194'304, 1'611'392, 0}));
  auto at_end = piece(0, 100, buffer);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, 0u);
  // There are two rows, so index 2 finds none. That is an error, unlike an offset at the end of an
  // existing blob.
  auto past = piece(2, 0, buffer);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Database error: Query returned no rows");
}

// A piece's lookup and read wait on the disk and decrypt its pages: they run on the blocking
// pool, never on a task thread.
TEST_F(queued_attachment_rows, APieceIsReadOffTheTaskThreads) {
  insert_row(0, "NULL", 1'000'000);
  // The counters are atomic because the trace callback runs on whichever thread executes the
  // statement, while the test reads them from its own.
  struct Seen {
    boost::asio::io_context* io = nullptr;
    std::atomic<int> lookups{0};
    std::atomic<int> on_task_threads{0};
  } seen{.io = &state().runtime().io()};
  // The lambda captures nothing so that it converts to the plain function pointer SQLite takes;
  // its state arrives through the context argument. For a statement event the last argument is the
  // SQL text.
  const auto trace = [](unsigned, void* context, void*, void* sql) -> int {
    auto& s = *static_cast<Seen*>(context);
    const char* text = static_cast<const char*>(sql);
    if (text != nullptr && std::string_view(text).find("FROM outbox_attachment") != std::string_view::npos) {
      ++s.lookups;
      if (s.io->get_executor().running_in_this_thread()) ++s.on_task_threads;
    }
    return 0;
  };
  ASSERT_EQ(sqlite3_trace_v2(db().raw(), SQLITE_TRACE_STMT, trace, &seen), SQLITE_OK);
  std::vector<std::uint8_t> buffer(65'536);
  // Even at offset 900,000 there are 100,000 bytes left, more than the buffer's 65,536, so all
  // three reads fill it.
  for (std::uint64_t offset : {0u, 65'536u, 900'000u}) {
    auto n = piece(0, offset, buffer);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, std::min<std::size_t>(buffer.size(), 1'000'000 - offset));
  }
  // The callback holds a pointer to the local counters, so it is taken off before they go out of
  // scope.
  sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr);
  // Three calls make three lookups, so no row is remembered between pieces. It also proves that
  // the filter matched, without which the zero below would say nothing.
  EXPECT_EQ(seen.lookups, 3);
  EXPECT_EQ(seen.on_task_threads, 0);
}

TEST_F(queued_attachment_rows, APieceReadAfterTheLockIsNotSignedIn) {
  insert_row(0, "NULL", 10);
  // Dropping the connection leaves the state as it is after a lock, with the row still in the
  // database but out of reach.
  state().db()->connection.reset();
  std::vector<std::uint8_t> buffer(16);
  auto n = piece(0, 0, buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(core::core_error_to_string(n.error()), "core_error:not_signed_in: Not signed in");
  attach_database(state());
}

}  // namespace
}  // namespace venlox::engine::testing
