// Reading a blob in pieces through the connection's kept handle: the bytes at each offset,
// a row changed or removed under the handle, another cell, and the release.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "db_test_support.hpp"
#include "venlox/core/db/sqlite.hpp"

namespace venlox::core::db {
namespace {

class KeptBlobTest : public dbtest::OpenedDatabase {
 protected:
  void SetUp() override {
    open_database("kept-blob-", 3);
    ASSERT_TRUE(c().exec("CREATE TABLE pieces (id INTEGER PRIMARY KEY, data BLOB)"));
    put(1, 300'000, 0);
    put(2, 1'000, 100);
  }
  // A row of `size` bytes counting up from `first` (mod 256).
  void put(std::int64_t id, std::size_t size, int first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((first + i) % 256);
    ASSERT_TRUE(c().execute("INSERT OR REPLACE INTO pieces (id, data) VALUES (?1, ?2)", {id, Blob{bytes}}));
  }
  static BlobCell cell(std::int64_t row) { return {.table = "pieces", .column = "data", .row = row}; }
  // The byte the row written by put(_, _, first) holds at `at`.
  static std::uint8_t expected(int first, std::size_t at) { return static_cast<std::uint8_t>((first + at) % 256); }
};

TEST_F(KeptBlobTest, PiecesReadThroughOneHandleHoldTheRowsBytes) {
  std::vector<std::uint8_t> piece(65'536);
  for (std::uint64_t offset = 0; offset + piece.size() <= 300'000; offset += piece.size()) {
    ASSERT_TRUE(c().read_blob(cell(1), offset, piece)) << offset;
    EXPECT_EQ(piece.front(), expected(0, offset)) << offset;
    EXPECT_EQ(piece.back(), expected(0, offset + piece.size() - 1)) << offset;
  }
  // The handle stays open between reads: a statement that needs none running is refused.
  EXPECT_FALSE(c().exec("VACUUM"));
  c().release_kept_blob();
  EXPECT_TRUE(c().exec("VACUUM")) << "the released handle left nothing running";
}

TEST_F(KeptBlobTest, AChangedOrRemovedRowIsReadAfreshOrRefused) {
  struct Case {
    const char* name;
    std::size_t new_size;  // 0: the row is removed
    std::uint64_t offset;
    std::size_t length;
    const char* error;  // nullptr: the new bytes are read
  };
  const std::vector<Case> cases = {
      {"rewritten with other bytes", 300'000, 1'000, 4'096, nullptr},
      {"shortened below the read", 2'000, 1'000, 4'096, "BLOB size mismatch"},
      {"removed", 0, 0, 16, "no such rowid: 1"},
  };
  for (const auto& k : cases) {
    put(1, 300'000, 0);
    std::vector<std::uint8_t> piece(k.length);
    ASSERT_TRUE(c().read_blob(cell(1), 0, piece)) << k.name;
    if (k.new_size == 0) {
      ASSERT_TRUE(c().execute("DELETE FROM pieces WHERE id = 1")) << k.name;
    } else {
      put(1, k.new_size, 7);
    }
    auto read = c().read_blob(cell(1), k.offset, piece);
    if (k.error == nullptr) {
      ASSERT_TRUE(read) << k.name << ": " << read.error().display();
      EXPECT_EQ(piece.front(), expected(7, k.offset)) << k.name;
      EXPECT_EQ(piece.back(), expected(7, k.offset + k.length - 1)) << k.name;
    } else {
      ASSERT_FALSE(read) << k.name;
      EXPECT_NE(read.error().display().find(k.error), std::string::npos) << k.name << ": " << read.error().display();
    }
  }
}

TEST_F(KeptBlobTest, AnotherCellIsReadThroughItsOwnHandle) {
  std::vector<std::uint8_t> piece(16);
  ASSERT_TRUE(c().read_blob(cell(1), 1'000, piece));
  EXPECT_EQ(piece[0], expected(0, 1'000));
  ASSERT_TRUE(c().read_blob(cell(2), 10, piece));
  EXPECT_EQ(piece[0], expected(100, 10));
  ASSERT_TRUE(c().read_blob(cell(1), 5, piece));
  EXPECT_EQ(piece[0], expected(0, 5));
  auto past = c().read_blob(cell(2), 990, piece);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Database error: BLOB size mismatch");
}

// Writing in place: bytes land at their offset, a write past the cell's size is refused, and
// a row removed under the open handle is told apart from other failures.
TEST_F(KeptBlobTest, AWriterPutsBytesAtTheirOffsetAndNoticesARemovedRow) {
  auto writer = c().open_blob_for_writing(cell(2));
  ASSERT_TRUE(writer) << writer.error().display();
  EXPECT_EQ(writer->size(), 1'000);
  const std::vector<std::uint8_t> marks(10, 0xEE);
  ASSERT_TRUE(writer->write(500, marks));
  auto past = writer->write(995, marks);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Database error: BLOB size mismatch");
  EXPECT_FALSE(writer->row_changed());
  ASSERT_TRUE(writer->close());
  std::vector<std::uint8_t> read(12);
  ASSERT_TRUE(c().read_blob(cell(2), 499, read));
  c().release_kept_blob();
  EXPECT_EQ(read.front(), expected(100, 499));
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin() + 1, read.end() - 1), marks);
  EXPECT_EQ(read.back(), expected(100, 510));

  auto removed = c().open_blob_for_writing(cell(2));
  ASSERT_TRUE(removed);
  ASSERT_TRUE(c().execute("DELETE FROM pieces WHERE id = 2"));
  EXPECT_FALSE(removed->write(0, marks));
  EXPECT_TRUE(removed->row_changed());
  EXPECT_FALSE(c().open_blob_for_writing(cell(2))) << "no row left to open";
}

}  // namespace
}  // namespace venlox::core::db
