/*
 * Works out what sits at a database path, recognises an unencrypted SQLite file by its first
 * bytes, and removes database files. open_database_file_nofollow yields a descriptor together with
 * the status taken from it; the header probe and the overwrite use that same descriptor, and
 * guarded_unlink compares the path's device and inode with that status before unlinking.
 * destroy_database_files runs this chain for the main file and then for its companions, passing on
 * how strictly they are to be handled. The SQLCipher check stands apart and keeps its one answer
 * for the whole process.
 */
#include "venlox/core/db/file_safety.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "venlox/core/diag.hpp"

namespace venlox::core::db {
namespace {

// Fifteen characters and a terminating NUL, spelled out as an array so that all 16 bytes are
// compared. SQLCipher by default keeps a random salt in this place, so an encrypted file does not
// begin with it.
constexpr std::array<char, 16> kPlaintextHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

CoreError path_error(std::string_view what, const std::filesystem::path& path, const std::string& detail) {
  return CoreError::message(fmt::format("{} {}: {}", what, path.string(), detail));
}

std::string trim_copy(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Unlinks the path only while it still names the file that was opened.
CoreResult<void> guarded_unlink(const std::filesystem::path& path, const struct stat& opened, bool strict) {
  std::string failure;
  struct stat now {};
  // lstat looks at the entry itself, so a symlink put at the path fails the regular-file test
  // instead of being followed. An entry that is already gone counts as success in both modes.
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return {};
    failure = io_error_text(errno);
  } else if (!S_ISREG(now.st_mode) || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    failure = "the path no longer names the file that was opened; refusing to unlink it";
  } else if (::unlink(path.c_str()) != 0) {
    failure = io_error_text(errno);
  } else {
    return {};
  }
  // In strict mode nothing was overwritten beforehand, so a file that stays behind is still whole
  // and must be reported. Otherwise shred_and_unlink has already zeroed and emptied it, and a log
  // line is enough.
  if (strict) return std::unexpected(path_error("remove", path, failure));
  diag_log(fmt::format(
      "[db] {} was overwritten and emptied but could not be unlinked ({}); continuing — the bytes are gone and the "
      "empty file opens as a fresh database.",
      path.string(), failure));
  return {};
}

}  // namespace

bool sqlcipher_is_linked(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA cipher_version");
  CoreResult<bool> answer = stmt ? stmt->step() : CoreResult<bool>(std::unexpected(stmt.error()));
  if (!answer) {
    diag_log(fmt::format(
        "[db] could not ask whether SQLCipher is linked (`PRAGMA cipher_version`: {}); assuming it is not, so a "
        "plaintext database at this path is left in place rather than destroyed.",
        answer.error().display()));
    return false;
  }
  if (!*answer) return false;
  if (sqlite3_column_type(stmt->raw(), 0) != SQLITE_TEXT) return false;
  auto text = stmt->text(0);
  return text && !trim_copy(*text).empty();
}

bool sqlcipher_linked_in_process() {
  // The static is initialised once, even with several threads calling. A false caused by a failed
  // open is therefore kept until the process ends as well.
  static const bool linked = [] {
    auto conn = open_plain_connection(":memory:");
    if (!conn) {
      diag_log("[db] could not open an in-memory database to ask for SQLCipher: " + conn.error().display());
      return false;
    }
    return sqlcipher_is_linked(*conn);
  }();
  return linked;
}

CoreResult<void> require_sqlcipher() {
  if (sqlcipher_linked_in_process()) return {};
  diag_log(
      "[db] this binary's sqlite3 is not SQLCipher, so it refuses to create or open a local database (it would be "
      "unencrypted). A second sqlite3 won the link; see #2233.");
  return std::unexpected(CoreError::message(
      "this build links a SQLite without SQLCipher, so its local database would be unencrypted; refusing to create "
      "or open it. Rebuild the client on its own, not together with a component that links another SQLite."));
}

CoreResult<FileOpenOutcome> open_database_file_nofollow(const std::filesystem::path& path) {
  // With O_NOFOLLOW a symlink as the last path component makes the open fail, and the lstat below
  // then reports it as FileNotRegular. Write access is needed because shred_and_unlink overwrites
  // through this same descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the lstat below may replace errno before the error text is built.
    const int err = errno;
    if (err == ENOENT) return FileAbsent{};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return FileNotRegular{};
    return std::unexpected(path_error("open local db", path, io_error_text(err)));
  }
  OpenedFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.status) != 0) return std::unexpected(path_error("stat local db", path, io_error_text(errno)));
  if (!S_ISREG(file.status.st_mode)) return FileNotRegular{};
  return FileOpenOutcome(std::move(file));
}

// Returns true only for a full 16-byte match, so an empty or shorter file counts as not plaintext.
// pread may deliver less than asked: after 10 bytes, the next round asks for 6 at offset 10.
CoreResult<bool> probe_plaintext_header(int fd, const std::filesystem::path& path) {
  std::array<char, 16> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error("probe local db", path, io_error_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(path_error("rewind local db", path, io_error_text(errno)));
  return got == head.size() && head == kPlaintextHeader;
}

CoreResult<Connection> open_plain_connection(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  conn->set_statement_cache_capacity(Connection::kDefaultStatementCache);
  return conn;
}

// The strict flag chooses the treatment: strict only unlinks and reports failure, while non-strict
// first overwrites the contents with zeros. destroy_database_files passes strict for files without
// the plaintext header. The descriptor is taken over and closed here before the unlink.
CoreResult<void> shred_and_unlink(const std::filesystem::path& path, OpenedFile file, bool strict) {
  if (!strict) {
    const int fd = file.fd.get();
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(path_error("rewind", path, io_error_text(errno)));
    static constexpr std::size_t kBlock = 65536;
    const std::vector<std::uint8_t> zeros(kBlock, 0);
    // The length is the one recorded at open. For 150000 bytes the loop writes 65536, 65536 and
    // 18928; an empty file skips it.
    auto remaining = static_cast<std::uint64_t>(file.status.st_size);
    while (remaining > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlock));
      if (auto r = write_all(fd, std::span(zeros.data(), n)); !r)
        return std::unexpected(path_error("shred", path, io_error_text(r.error())));
      remaining -= n;
    }
    // The zeros must be flushed before the truncation, or the system could drop them from its
    // cache without ever writing them over the old blocks.
    if (::fsync(fd) != 0) return std::unexpected(path_error("sync", path, io_error_text(errno)));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(path_error("truncate", path, io_error_text(errno)));
  }
  const struct stat opened = file.status;
  file.fd.reset();
  return guarded_unlink(path, opened, strict);
}

CoreResult<void> remove_sidecar_file(const std::filesystem::path& path, bool strict) {
  auto outcome = open_database_file_nofollow(path);
  if (!outcome) return std::unexpected(outcome.error());
  if (std::holds_alternative<FileAbsent>(*outcome)) return {};
  // Unlike the main path in destroy_database_files, a companion that is not a regular file is
  // neither removed nor treated as an error.
  if (std::holds_alternative<FileNotRegular>(*outcome)) {
    diag_log(fmt::format("[db] {} is not a regular file; leaving it alone.", path.string()));
    return {};
  }
  return shred_and_unlink(path, std::move(std::get<OpenedFile>(*outcome)), strict);
}

CoreResult<void> destroy_database_files(const std::filesystem::path& db_path) {
  auto outcome = open_database_file_nofollow(db_path);
  if (!outcome) return std::unexpected(outcome.error());
  bool strict = true;
  if (std::holds_alternative<FileNotRegular>(*outcome)) {
    diag_log(fmt::format(
        "[db] {} is not a regular file; removing the entry at that path (never following it) so a fresh encrypted "
        "database can take its place.",
        db_path.string()));
    // unlink removes a symlink itself, not its target. A directory at this path makes it fail,
    // which ends the call with an error.
    if (::unlink(db_path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(path_error("remove stale db", db_path, io_error_text(errno)));
  } else if (auto* file = std::get_if<OpenedFile>(&*outcome)) {
    auto plaintext = probe_plaintext_header(file->fd.get(), db_path);
    if (!plaintext) return std::unexpected(plaintext.error());
    // The companions inherit this choice: beside a plaintext database they are overwritten too,
    // beside any other they are just unlinked. If the main file was absent or not regular, strict
    // stays true and the companions are still visited.
    strict = !*plaintext;
    if (auto r = shred_and_unlink(db_path, std::move(*file), strict); !r) return r;
  }
  for (const char* suffix : kDatabaseCompanions) {
    if (auto r = remove_sidecar_file(db_path.string() + suffix, strict); !r) return r;
  }
  return {};
}

}  // namespace venlox::core::db
