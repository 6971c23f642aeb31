#pragma once
// The one ZIP reader of the importers (the history import's media, the Slack and Matrix
// exports): an archive opened read-only from a path, entries looked up by their exact raw
// name, an entry's decompressed bytes streamed, and the list of entries with their names and
// stated sizes. Blocking: run it on the blocking pool. libzip stays behind this header.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/import/io_error.hpp"

struct zip;
struct zip_file;

namespace venlox::engine::import {

using venlox::import::IoError;

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;          // raw bytes as the archive stores them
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

class ZipArchive {
 public:
  // Opens the file read-only (a failure is the platform's error), then reads its directory
  // (a failure is invalid data carrying libzip's error; the file is closed again).
  static std::expected<ZipArchive, IoError> open(const std::filesystem::path& path);

  // The entry whose raw name is exactly `name`, byte for byte (letter case counts); not found
  // is invalid data carrying libzip's error.
  std::expected<std::uint64_t, IoError> find(std::string_view name) const;
  // A reader of the entry's content; an entry libzip cannot open (one that needs a password,
  // an unknown method) is invalid data carrying libzip's error. The reader must not outlive
  // the archive.
  std::expected<ZipEntryReader, IoError> open_entry(std::uint64_t index) const;
  // Every entry in the archive's order.
  std::expected<std::vector<ZipEntryInfo>, IoError> entries() const;

 private:
  struct Close {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Close> archive_;
};

}  // namespace venlox::engine::import
