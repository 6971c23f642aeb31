/*
 * Creates owner-only folders and files and reads files whole, handing back failed system calls as
 * error codes. Both writers push their bytes through write_all. write_private_file overwrites the
 * target in place, while write_private_file_atomic fills a temporary file, flushes it, renames it
 * over the target and then flushes the folder.
 */
#include "venlox/testbed/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace venlox::testbed {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A rename is on the disk only once its folder is.
FileResult flush_folder(const fs::path& folder) {
  OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    // The source gives up its number, so the descriptor has one owner and is not closed twice.
    other.fd_ = -1;
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileResult create_private_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(error);
  // Narrows a folder that already existed too, which create_directories leaves as it is.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

FileResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write may take fewer bytes than asked: after 4 of 10, the span keeps the last 6 for the
    // next round.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

FileResult write_private_file(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  // A file that existed with wider bits becomes owner-only too.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_error());
  return write_all(fd.get(), bytes_of(text));
}

FileResult write_private_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A name of its own for each write, so that two programs replacing the same file at once
  // never write into one temporary file.
  std::string temporary = path.string() + ".XXXXXX";
  // mkostemp creates the file with mode 0600 and puts the chosen name into `temporary`. The file
  // sits beside the target, so the rename stays within one file system, as rename requires.
  OwnedFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  // Callers pass the error in ready-made because unlink may change errno.
  auto fail = [&](std::error_code error) -> FileResult {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  // The content must be on disk before the rename, or a crash could leave the target's name on a
  // partial file.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
  // An error from here comes after the rename, so the new content is already in place.
  return flush_folder(path.parent_path());
}

FileResult write_private_file_atomic(const fs::path& path, std::string_view text) {
  return write_private_file_atomic(path, bytes_of(text));
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

std::expected<std::string, std::error_code> read_file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace venlox::testbed
