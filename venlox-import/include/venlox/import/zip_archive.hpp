#pragma once
// The one ZIP reader of the importers (the history import's media, the Slack and Matrix
// exports): an archive opened read-only from a path, entries looked up by their exact raw
// name, an entry's decompressed bytes streamed or read whole under a limit counted on the
// bytes actually inflated, the list of entries with their names and stated sizes, and the safe
// relative name of an entry. Blocking: run it on the blocking pool. libzip stays behind this
// header.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/import/io_error.hpp"

struct zip;
struct zip_file;

namespace venlox::import {

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;          // raw bytes as the archive stores them, NUL bytes included
  std::uint64_t size = 0;    // as the archive states it; the bytes read may differ
  friend bool operator==(const ZipEntryInfo&, const ZipEntryInfo&) = default;
};

// One entry's decompressed content, read front to back.
class ZipEntryReader {
 public:
  // Up to `buffer.size()` bytes; 0 at the end. A damaged entry (bad compressed bytes, a wrong
  // checksum) is invalid data carrying libzip's error.
  std::expected<std::size_t, IoError> read(std::span<std::byte> buffer);

 private:
  friend class ZipArchive;
  struct Close {
    void operator()(zip_file* file) const;
  };
  explicit ZipEntryReader(zip_file* file) : file_(file) {}
  std::unique_ptr<zip_file, Close> file_;
};

// An entry read whole under a limit: its bytes, or `over_limit` when it inflated to more
// than the limit (the bytes then hold the first limit + 1 and nothing more was inflated).
struct ZipBoundedRead {
  std::string bytes;
  bool over_limit = false;
};

class ZipArchive {
 public:
  // Opens the file read-only (a failure is the platform's error), then reads its directory
  // (a failure is invalid data carrying libzip's error; the file is closed again).
  static std::expected<ZipArchive, IoError> open(const std::filesystem::path& path);
  // The same over a descriptor opened for reading, which the archive owns from here on (it is
  // closed when the directory cannot be read, too).
  static std::expected<ZipArchive, IoError> open_descriptor(int fd);

  // The entry whose raw name is exactly `name`, byte for byte (letter case counts); not found
  // is invalid data carrying libzip's error.
  std::expected<std::uint64_t, IoError> find(std::string_view name) const;
  // A reader of the entry's content; an entry libzip cannot open (one that needs a password,
  // an unknown method) is invalid data carrying libzip's error. The reader must not outlive
  // the archive.
  std::expected<ZipEntryReader, IoError> open_entry(std::uint64_t index) const;
  // Every entry in the archive's order; one libzip cannot examine is left out.
  std::expected<std::vector<ZipEntryInfo>, IoError> entries() const;

  // The entry's content, inflating at most limit + 1 bytes whatever the directory states.
  // Bytes beyond the stated size, an entry that ends short of it, or a checksum that does not
  // match fail the read (invalid data): a lying directory costs no more than the limit.
  std::expected<ZipBoundedRead, IoError> read_bounded(std::uint64_t index, std::uint64_t limit) const;

 private:
  struct Close {
    void operator()(zip* archive) const;
  };
  ZipArchive(zip* archive, std::map<std::uint64_t, std::string> nul_names)
      : archive_(archive), nul_names_(std::move(nul_names)) {}
  std::unique_ptr<zip, Close> archive_;
  // The raw names libzip would show with a space in place of a NUL byte, by entry number.
  std::map<std::uint64_t, std::string> nul_names_;
};

// Whether `error` is find's answer that the archive holds no entry of that name (and not an
// archive or entry that could not be read).
bool is_missing_entry(const IoError& error);

// The components of an entry's name once it is made safe to place under a folder: "/" and
// "\" both separate, empty and "." components drop out, ".." takes back the one before it.
// None for a name holding a NUL byte, an absolute name ("/x", "\x"), a drive prefix ("C:"),
// a ".." that climbs above the root, or a name with no component left.
std::optional<std::vector<std::string_view>> safe_entry_components(std::string_view raw);

// The safe components joined with "/", each with invalid UTF-8 replaced by U+FFFD; none
// where `safe_entry_components` gives none.
std::optional<std::string> safe_entry_name(std::string_view raw);

}  // namespace venlox::import
