// One entry of a picked ZIP archive copied into a destination file under the import's size
// cap: the cap and one byte past it, empty entries, exact raw names, encrypted and damaged
// entries, files that are no archive, and what the destination holds after each failure.
// The archives are written here with libzip's own writer; the large entries are zeros read
// from a sparse file, deflated, so the archives stay small.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "venlox/engine/import/archive_entry.hpp"
#include "venlox/import/zip_archive.hpp"

namespace venlox::engine::import {
namespace {

namespace fs = std::filesystem;
using venlox::import::IoError;
using venlox::import::ZipArchive;
using venlox::import::ZipEntryInfo;

struct ArchiveFixtureEntry {
  std::string name;
  std::string bytes;                   // the content, unless it is a file's first `length` bytes
  std::optional<fs::path> from_file;
  std::uint64_t length = 0;
  bool encrypted = false;
};

// Writes the entries, deflated, with libzip's writer.
void write_fixture_archive(const fs::path& path, const std::vector<ArchiveFixtureEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const auto& entry : entries) {
    zip_source_t* source =
        entry.from_file ? zip_source_file(archive, entry.from_file->c_str(), 0, static_cast<zip_int64_t>(entry.length))
                        : zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    ASSERT_NE(source, nullptr) << zip_strerror(archive);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1), 0);
    if (entry.encrypted) {
      ASSERT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, "secret"), 0)
          << zip_strerror(archive);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void write_archive_test_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good());
}

std::string read_archive_test_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when every byte of the file is zero (read in pieces; the file may be 104 MiB).
bool archive_test_file_all_zero(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      if (chunk[static_cast<std::size_t>(i)] != 0) return false;
    }
  }
  return true;
}

mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Text of a few hundred kilobytes that deflates into Huffman-coded blocks (no stored ones).
constexpr const char* kArchiveWords[] = {"import", "archive", "entry", "channel", "history", "media",
                                         "staging", "folder", "reader", "zip", "deflate", "bytes"};

std::string archive_word_text(std::size_t size) {
  std::mt19937 random(109);
  std::string text;
  while (text.size() < size) {
    text += kArchiveWords[random() % std::size(kArchiveWords)];
    text += (random() % 7 == 0) ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

class ArchiveEntry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = venlox::testing::scratch_dir("engine", "archive-entry");
    // A sparse file of zeros one MiB past the cap: the large entries are its first bytes.
    const fs::path zeros = dir_ / "zeros.bin";
    {
      const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kArchiveEntryCap + 1024 * 1024)), 0);
      ::close(fd);
    }
    write_fixture_archive(archive(), {
        {.name = "exact.bin", .from_file = zeros, .length = kArchiveEntryCap},
        {.name = "over.bin", .from_file = zeros, .length = kArchiveEntryCap + 1},
        {.name = "huge.bin", .from_file = zeros, .length = kArchiveEntryCap + 1024 * 1024},
        {.name = "empty.txt"},
        {.name = "notes.txt", .bytes = "meeting notes\n"},
        {.name = "Notes.TXT", .bytes = "the other notes\n"},
        {.name = "../x", .bytes = "not a path\n"},
        {.name = "locked.txt", .bytes = "needs a password\n", .encrypted = true},
    });
    fs::remove(zeros);
    write_archive_test_file(dir_ / "not-a-zip.zip", "this is a plain text file, not an archive\n");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path archive() { return dir_ / "export.zip"; }
  static inline fs::path dir_;
};

TEST_F(ArchiveEntry, CopiesUnderTheCapAndRefusesWithTheDestinationAsLeft) {
  enum class Destination { fresh, existing, in_missing_folder };
  struct Case {
    const char* label;
    Destination destination;
    fs::path archive;
    std::string entry;
    std::optional<std::uint64_t> copied;  // the answer when the copy succeeds
    IoError::Kind kind = IoError::Kind::platform;
    std::errc code{};                     // for a platform error
    std::string text;                     // the error's text
    std::optional<int> reader_code;       // libzip's code behind an invalid-data error
    std::optional<std::uint64_t> left;    // the destination's size afterwards; none: not created
    std::string content;                  // its content, for the small entries
  };
  const auto over_text = [](const char* name) { return std::string(name) + " is larger than 109051904 bytes"; };
  const Case cases[] = {
      {"exactly the cap", Destination::fresh, archive(), "exact.bin", kArchiveEntryCap, {}, {}, "", {}, kArchiveEntryCap},
      {"one byte over", Destination::fresh, archive(), "over.bin", {}, IoError::Kind::invalid_data, {},
       over_text("over.bin"), {}, kArchiveEntryReadLimit},
      {"a MiB over: reading stops at the cap plus one", Destination::fresh, archive(), "huge.bin", {},
       IoError::Kind::invalid_data, {}, over_text("huge.bin"), {}, kArchiveEntryReadLimit},
      {"empty entry", Destination::existing, archive(), "empty.txt", 0, {}, {}, "", {}, 0},
      {"small entry over old content", Destination::existing, archive(), "notes.txt", 14, {}, {}, "", {}, 14,
       "meeting notes\n"},
      {"the other letter case is its own entry", Destination::fresh, archive(), "Notes.TXT", 16, {}, {}, "", {}, 16,
       "the other notes\n"},
      {"letter case differs", Destination::fresh, archive(), "NOTES.txt", {}, IoError::Kind::invalid_data, {},
       "No such file", ZIP_ER_NOENT, 0},
      {"a name like a path is only a key", Destination::fresh, archive(), "../x", 11, {}, {}, "", {}, 11, "not a path\n"},
      {"encrypted entry", Destination::fresh, archive(), "locked.txt", {}, IoError::Kind::invalid_data, {},
       "No password provided", ZIP_ER_NOPASSWD, 0},
      {"not a ZIP, destination created", Destination::fresh, dir_ / "not-a-zip.zip", "notes.txt", {},
       IoError::Kind::invalid_data, {}, "Not a zip archive", ZIP_ER_NOZIP, 0},
      {"not a ZIP, old destination truncated", Destination::existing, dir_ / "not-a-zip.zip", "notes.txt", {},
       IoError::Kind::invalid_data, {}, "Not a zip archive", ZIP_ER_NOZIP, 0},
      {"missing archive", Destination::existing, dir_ / "missing.zip", "notes.txt", {}, IoError::Kind::platform,
       std::errc::no_such_file_or_directory, "No such file or directory", {}, 0},
      // The archive here is no ZIP: an error of the archive would mean it was opened first.
      {"destination folder missing", Destination::in_missing_folder, dir_ / "not-a-zip.zip", "notes.txt", {},
       IoError::Kind::platform, std::errc::no_such_file_or_directory, "No such file or directory", {}, {}},
  };
  const mode_t mask = current_umask();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path destination =
        c.destination == Destination::in_missing_folder ? dir_ / "no-such-folder" / "out.bin" : dir_ / ("out-" + std::to_string(n++));
    if (c.destination == Destination::existing) write_archive_test_file(destination, std::string(4096, 'o'));
    const auto result = extract_archive_entry(destination, c.archive, c.entry);
    if (c.copied) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, *c.copied);
    } else {
      ASSERT_FALSE(result.has_value()) << "copied " << *result;
      EXPECT_EQ(result.error().kind, c.kind);
      EXPECT_EQ(result.error().text, c.text);
      if (c.kind == IoError::Kind::platform) { EXPECT_EQ(result.error().code, c.code); }
      ASSERT_EQ(result.error().inner.has_value(), c.reader_code.has_value());
      if (c.reader_code) {
        EXPECT_EQ(result.error().inner->code, *c.reader_code);
        EXPECT_EQ(result.error().inner->text, c.text);
      }
    }
    std::error_code error;
    if (!c.left) {
      EXPECT_FALSE(fs::exists(destination.parent_path(), error));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(destination, error));
    EXPECT_EQ(fs::file_size(destination), *c.left);
    if (!c.content.empty()) { EXPECT_EQ(read_archive_test_file(destination), c.content); }
    if (*c.left > 1024 * 1024) { EXPECT_TRUE(archive_test_file_all_zero(destination)); }
    if (c.destination == Destination::fresh) {
      struct stat st {};
      ASSERT_EQ(::stat(destination.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    fs::remove(destination);
  }
}

TEST_F(ArchiveEntry, DamagedCompressedBytesFailMidCopyKeepingWhatCameBefore) {
  const std::string text = archive_word_text(1 << 20);
  const fs::path damaged = dir_ / "damaged.zip";
  write_fixture_archive(damaged, {{.name = "log.txt", .bytes = text}});
  // The only entry's compressed bytes start after its local header (30 bytes, the name and
  // the extra field) at offset 0; 4 KiB in their middle are overwritten, the central
  // directory at the end stays as it was.
  std::string bytes = read_archive_test_file(damaged);
  ASSERT_GT(bytes.size(), 30u);
  const auto u16_at = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  const std::size_t data_start = 30 + u16_at(26) + u16_at(28);
  zip_stat_t stat;
  {
    int error = 0;
    zip_t* reading = zip_open(damaged.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(reading, nullptr);
    ASSERT_EQ(zip_stat_index(reading, 0, 0, &stat), 0);
    zip_discard(reading);
  }
  ASSERT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  ASSERT_GT(stat.comp_size, 3u * 4096);
  const std::size_t middle = data_start + static_cast<std::size_t>(stat.comp_size) / 2;
  for (std::size_t i = 0; i < 4096; ++i) bytes[middle + i] = static_cast<char>(0xA5 ^ (i * 31));
  write_archive_test_file(damaged, bytes);

  const fs::path destination = dir_ / "damaged-out.txt";
  const auto result = extract_archive_entry(destination, damaged, "log.txt");
  ASSERT_FALSE(result.has_value()) << "copied " << *result;
  EXPECT_EQ(result.error().kind, IoError::Kind::invalid_data);
  ASSERT_TRUE(result.error().inner.has_value());
  EXPECT_EQ(result.error().text.find("larger than"), std::string::npos);
  EXPECT_EQ(result.error().text, result.error().inner->text);
  // What was copied before the damage is there, unchanged, and the copy stopped short of the
  // end. The damage sits half way through the compressed bytes; the inflater may turn some of
  // it into bytes before it notices, so only the part before it must match.
  const std::string copied = read_archive_test_file(destination);
  EXPECT_LT(copied.size(), text.size());
  const auto same = std::mismatch(copied.begin(), copied.end(), text.begin()).first - copied.begin();
  EXPECT_GE(static_cast<std::size_t>(same), text.size() / 4) << "of " << copied.size() << " bytes copied";
}

TEST_F(ArchiveEntry, ListsEntriesWithRawNamesAndStatedSizes) {
  auto opened = ZipArchive::open(archive());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto entries = opened->entries();
  ASSERT_TRUE(entries.has_value()) << entries.error().text;
  std::vector<ZipEntryInfo> expected = {
      {0, "exact.bin", kArchiveEntryCap},
      {1, "over.bin", kArchiveEntryCap + 1},
      {2, "huge.bin", kArchiveEntryCap + 1024 * 1024},
      {3, "empty.txt", 0},
      {4, "notes.txt", 14},
      {5, "Notes.TXT", 16},
      {6, "../x", 11},
      {7, "locked.txt", 17},
  };
  EXPECT_EQ(*entries, expected);
  EXPECT_EQ(opened->find("Notes.TXT"), (std::expected<std::uint64_t, IoError>(5)));
}

}  // namespace
}  // namespace venlox::engine::import
