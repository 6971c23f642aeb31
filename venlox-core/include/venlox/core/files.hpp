#pragma once
// Owner-only files and folders, atomic replacement, and chunked file reading.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "venlox/crypto/outcome.hpp"

namespace venlox::core {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

using IoResult = Outcome<void, std::error_code>;

// Opens the path for writing, creating it (0600) or truncating it, then forces mode 0600
// on the open file so an existing file with wider bits ends up owner-only too. A symbolic
// link at the path is not followed (the open fails). Paths holding a NUL byte are invalid.
std::expected<UniqueFd, std::error_code> create_private_file(const std::filesystem::path& path);

// Opens the path for appending, creating it (0600), and forces mode 0600.
std::expected<UniqueFd, std::error_code> open_private_append(const std::filesystem::path& path);

// Opens a folder for files that only this user may reach, without following a link to it:
// each missing level is created with mode 0700; a level created here and the folder itself
// must be a folder owned by this user (a link there fails with the system's "too many
// levels of symbolic links", another user's folder with not_own_folder_error) and are set
// to 0700 on their descriptor; a level that was there already is taken as the path names it.
// Files are then made relative to the descriptor (create_private_file_at), so nothing
// swapped in at the folder's name later is written through.
std::expected<UniqueFd, std::error_code> open_private_dir(const std::filesystem::path& path);

// open_private_dir for callers that then use the folder's path; an empty path is no folder
// and succeeds.
IoResult create_private_dir(const std::filesystem::path& path);

// create_private_file for the file `name` (one component) of an open folder.
std::expected<UniqueFd, std::error_code> create_private_file_at(int dir_fd, std::string_view name);

// The error of open_private_dir_below for a folder that is not this user's own; its text is
// "not a folder of this user".
std::error_code not_own_folder_error();

// Opens the folder `base`/`below` for files that other local users must not reach or steer,
// where `base` is a folder every user may write in (the temporary folder). `base` is only
// opened; each level of `below` is created with mode 0700 when missing, opened without
// following a link (a link there fails with the system's "too many levels of symbolic
// links"), must be a folder owned by this user (not_own_folder_error) and is set to 0700.
// `below` is relative and holds no ".." component (invalid argument otherwise).
std::expected<UniqueFd, std::error_code> open_private_dir_below(const std::filesystem::path& base,
                                                                const std::filesystem::path& below);

// Writes the bytes as `name` inside the open folder: first to a fresh file of a random name
// (created exclusively, 0600, never through a link), then renamed over `name`, so whatever
// stood there (a planted link included) is replaced and never written through. The fresh
// file is removed when the write fails. `name` is one component.
IoResult replace_file_in_dir(int dir_fd, std::string_view name, std::span<const std::uint8_t> bytes);

// Writes all bytes, retrying partial and interrupted writes.
IoResult write_all(int fd, std::span<const std::uint8_t> bytes);

// create_private_file + write_all + close, in place (a crash may leave it partly written).
IoResult write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
IoResult write_private_file(const std::filesystem::path& path, std::string_view text);

// Writes <path>.tmp (0600, always a new file), flushes it to stable storage, renames it over the path and
// flushes the folder: readers see the old file or the new one, never a partial one.
IoResult write_private_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
IoResult write_private_file_atomic(const std::filesystem::path& path, std::string_view text);

// The error of open_regular_for_replace for a name that holds anything but a regular
// file (a link, a folder, a FIFO, a device); its text is "not a regular file".
std::error_code not_regular_file_error();

// Opens a file that the user chose for writing its whole content anew: created with `mode`
// (before the process's file-creation mask) when missing, truncated when it is a regular
// file. A link at that name is not followed and a FIFO or device is refused at once rather
// than waited on (not_regular_file_error); a path holding a NUL byte is invalid.
std::expected<UniqueFd, std::error_code> open_regular_for_replace(const std::filesystem::path& path, mode_t mode);

// Reads a whole file; the error is the I/O error met.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path);
std::expected<std::string, std::error_code> read_file_text(const std::filesystem::path& path);
// Reads the whole file `name` (one component) of an open folder; a link there is not followed.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes_at(int dir_fd, std::string_view name);

// A file read as a stream of chunks of at most 65,536 bytes (one read call each), the body
// source of streamed uploads. The file is closed when the stream ends or fails.
class FileChunkStream {
 public:
  static constexpr std::size_t kChunkSize = 65536;
  explicit FileChunkStream(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next chunk; nullopt at the end; an error once, after which the stream has ended.
  std::optional<std::expected<std::vector<std::uint8_t>, std::error_code>> next();

 private:
  UniqueFd fd_;
};

}  // namespace venlox::core
