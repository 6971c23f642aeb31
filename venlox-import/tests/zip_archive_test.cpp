// The importers' ZIP reader: safe entry names, reads bounded by the bytes really inflated, and
// archives whose directory lies about an entry's size or checksum.
#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.hpp"
#include "slack_export_writer.hpp"
#include "venlox/import/zip_archive.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;

TEST(ZipArchiveNames, OnlySafeNamesHaveARelativeName) {
  struct Case {
    // A std::string, not a C string, so that a name can hold a NUL: the case with one passes its
    // length, 8, or the name would end after "a".
    std::string raw;
    // No value means the name is refused; a name that resolves to nothing, such as "a/..", is
    // refused too.
    std::optional<std::string> safe;
  };
  // Backslashes count as slashes, and each ".." takes back one part: "a/b/../../c" leaves "c",
  // while the second ".." of "a/../../x.json" has nothing left to take. A drive prefix is refused
  // in a later part as well.
  const Case cases[] = {
      {"users.json", "users.json"},
      {"export/general/2021-01-01.json", "export/general/2021-01-01.json"},
      {"export\\general\\x.json", "export/general/x.json"},
      {"./a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"../x.json", std::nullopt},
      {"a/../../x.json", std::nullopt},
      {"..\\x.json", std::nullopt},
      {"/abs/channels.json", std::nullopt},
      {"\\abs\\channels.json", std::nullopt},
      {"C:\\x", std::nullopt},
      {"c:x", std::nullopt},
      {"a/C:/x", std::nullopt},
      {std::string("a\0b.json", 8), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"caf\xC3.json", "caf\xEF\xBF\xBD.json"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_name(c.raw), c.safe) << c.raw;
}

TEST(ZipArchiveReads, CountTheBytesReallyInflated) {
  const fs::path root = testing::scratch_dir("import", "zip-reads");
  const std::string text = "0123456789";
  // An entry's place in this list is the index given to `read_bounded`; a third value is the size
  // stated in place of the real one.
  fixtures::write_raw_zip(root / "x.zip", {{"ten", text},
                                           {"lying", std::string(80u << 20, 'a'), 10},
                                           {"short", text, 20},
                                           {"big", std::string(1000, 'b')}});
  auto archive = ZipArchive::open(root / "x.zip");
  ASSERT_TRUE(archive.has_value()) << archive.error().text;
  const auto exact = archive->read_bounded(0, 10);
  ASSERT_TRUE(exact.has_value()) << exact.error().text;
  EXPECT_EQ(exact->bytes, text);
  EXPECT_FALSE(exact->over_limit);
  // Passing the caller's limit is no error: the read succeeds with the flag set and holds limit +
  // 1 bytes, here 10 and for "big" 101.
  const auto over = archive->read_bounded(0, 9);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->over_limit);
  EXPECT_EQ(over->bytes.size(), 10u);
  // An entry that states 10 bytes and inflates to 80 MiB stops at the first byte past its
  // statement, far below the limit it was given.
  const auto lying = archive->read_bounded(1, 64u << 20);
  ASSERT_FALSE(lying.has_value());
  EXPECT_EQ(lying.error().kind, IoError::Kind::invalid_data);
  // The limit of 100 is above both the stated 20 and the real 10, so only their mismatch can fail
  // this read.
  const auto short_entry = archive->read_bounded(2, 100);
  ASSERT_FALSE(short_entry.has_value());
  EXPECT_EQ(short_entry.error().kind, IoError::Kind::invalid_data);
  const auto big = archive->read_bounded(3, 100);
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->over_limit);
  EXPECT_EQ(big->bytes.size(), 101u);
}

TEST(ZipArchiveReads, AWrongChecksumFailsTheRead) {
  const fs::path root = testing::scratch_dir("import", "zip-checksum");
  fixtures::write_raw_zip(root / "x.zip", {{"a.json", "[1,2,3]"}});
  // Flip one bit of the checksum in both headers: the bytes still inflate.
  std::string bytes;
  {
    // The block closes the stream before the same path is written again below.
    std::ifstream in(root / "x.zip", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The local header comes first in the file, with its CRC-32 at offset 14; the central
  // directory's record has it at offset 16. Changing both alike keeps the headers in agreement, so
  // only the inflated bytes can show the mismatch.
  bytes[14] = static_cast<char>(bytes[14] ^ 1);
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 1);
  fixtures::write_slack_bytes(root / "x.zip", bytes);
  auto archive = ZipArchive::open(root / "x.zip");
  // Opening must still succeed: the checksum is held against the data only when the entry is read.
  ASSERT_TRUE(archive.has_value()) << archive.error().text;
  const auto read = archive->read_bounded(0, 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoError::Kind::invalid_data);
  ASSERT_TRUE(read.error().inner.has_value());
}

}  // namespace
}  // namespace venlox::import
