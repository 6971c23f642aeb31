#include "venlox/engine/import/archive_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "venlox/import/zip_archive.hpp"

namespace venlox::engine::import {

namespace {

using venlox::import::IoError;
using venlox::import::ZipArchive;

// Closes the destination on every path out of the copy.
struct ArchiveDestination {
  int fd = -1;
  ~ArchiveDestination() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole chunk, or the error that stopped it. An interrupted write is repeated; a write
// that takes nothing would loop for ever, so it is an error of its own.
std::expected<void, IoError> write_archive_chunk(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(venlox::import::platform_error(errno));
    }
    if (wrote == 0) {
      return std::unexpected(IoError{IoError::Kind::write_zero, std::errc{}, "the destination took none of the bytes written to it", std::nullopt});
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

IoError entry_over_cap_error(const std::string& entry_name) {
  return venlox::import::invalid_data_error(fmt::format("{} is larger than {} bytes", entry_name, kArchiveEntryCap));
}

}  // namespace

bool is_entry_over_cap(const IoError& error, const std::string& entry_name) {
  return error == entry_over_cap_error(entry_name);
}

std::expected<std::uint64_t, IoError> extract_archive_entry(const std::filesystem::path& destination,
                                                            const std::filesystem::path& archive,
                                                            const std::string& entry_name) {
  ArchiveDestination out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(venlox::import::platform_error(errno));

  auto opened = ZipArchive::open(archive);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto index = opened->find(entry_name);
  if (!index) return std::unexpected(std::move(index.error()));
  std::uint64_t written = 0;
  {
    auto reader = opened->open_entry(*index);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::array<std::byte, kArchiveCopyBuffer> buffer;
    // The count is of bytes actually written, never what the archive states.
    while (written < kArchiveEntryReadLimit) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kArchiveEntryReadLimit - written));
      auto got = reader->read(std::span(buffer.data(), want));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      if (auto wrote = write_archive_chunk(out.fd, buffer.data(), *got); !wrote) return std::unexpected(std::move(wrote.error()));
      written += *got;
    }
  }
  if (written > kArchiveEntryCap) return std::unexpected(entry_over_cap_error(entry_name));
  return written;
}

}  // namespace venlox::engine::import
