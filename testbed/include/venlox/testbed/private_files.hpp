#pragma once
// The stand-ins' own files in the state folder: owner-only, never written through a link at
// their name, and replaced whole (through a flushed temporary file and a rename) wherever a
// reader beside them, or a restart after a kill, must never see half of one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace venlox::testbed {

// A file descriptor this code owns; closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

using FileResult = std::expected<void, std::error_code>;

// The folder and its missing parents, made owner-only (0700), the folder itself forced so.
FileResult create_private_dir(const std::filesystem::path& dir);

// Every byte, through partial and interrupted writes.
FileResult write_all(int fd, std::span<const std::uint8_t> bytes);

// Written in place, owner-only (0600) from the moment the file exists.
FileResult write_private_file(const std::filesystem::path& path, std::string_view text);

// Replaced whole: a reader sees the old contents or the new ones, and a kill leaves one of
// them. Owner-only.
FileResult write_private_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
FileResult write_private_file_atomic(const std::filesystem::path& path, std::string_view text);

// The whole file; the error is the one the system gave (no_such_file_or_directory for a file
// that is not there).
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path);
std::expected<std::string, std::error_code> read_file_text(const std::filesystem::path& path);

}  // namespace venlox::testbed
