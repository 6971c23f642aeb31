#include "venlox/core/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "venlox/core/paths.hpp"

namespace venlox::core {
namespace fs = std::filesystem;

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// ::open, refusing a path with a NUL byte (the system would open the text before it).
int open_path(const fs::path& path, int flags, mode_t mode = 0) {
  if (path_has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "venlox.files"; }
  std::string message(int) const override { return "not a regular file"; }
};

// Private files are never opened through a link at their own name: a link planted in the
// data directory must not redirect a write to a file elsewhere.
std::expected<UniqueFd, std::error_code> open_private(const fs::path& path, int flags) {
  int fd = open_path(path, flags | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd owned(fd);
  if (::fchmod(fd, 0600) != 0) return std::unexpected(last_error());
  return owned;
}

IoResult fsync_dir(const fs::path& dir) {
  int fd = open_path(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

class OwnFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "venlox.own-folder"; }
  std::string message(int) const override { return "not a folder of this user"; }
};

// An existing level of a private folder: opened without following a link, this user's, 0700.
std::expected<UniqueFd, std::error_code> open_existing_own_dir_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The system answers "not a directory" for a link opened this way; the link is named as one.
    struct stat st {};
    if (errno == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    return std::unexpected(last_error());
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(not_own_folder_error());
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return std::unexpected(last_error());
  return owned;
}

// One level of a private folder, made (0700) when missing.
std::expected<UniqueFd, std::error_code> open_own_dir_at(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return open_existing_own_dir_at(parent, name);
}

// One file name inside an open folder: a single component, no NUL.
bool is_one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string random_file_tag() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the exclusive create still refuses a name that is taken
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UniqueFd, std::error_code> create_private_file(const fs::path& path) {
  return open_private(path, O_WRONLY | O_CREAT | O_TRUNC);
}

std::expected<UniqueFd, std::error_code> open_private_append(const fs::path& path) {
  return open_private(path, O_WRONLY | O_CREAT | O_APPEND);
}

std::expected<UniqueFd, std::error_code> open_private_dir(const fs::path& path) {
  if (path.empty() || path_has_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::string> levels;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") levels.push_back(part.string());
  }
  if (levels.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int start = open_path(path.is_absolute() ? path.root_path() : fs::path("."), O_RDONLY | O_DIRECTORY);
  if (start < 0) return std::unexpected(last_error());
  UniqueFd at(start);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const char* name = levels[i].c_str();
    // Each missing level is made at 0700 so no parent is ever briefly wider.
    const bool made = ::mkdirat(at.get(), name, 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(last_error());
    // A level made here and the folder itself are taken only as this user's own folders,
    // never through a link; a level that was there already is the path the caller named.
    if (made || i + 1 == levels.size()) {
      auto next = open_existing_own_dir_at(at.get(), name);
      if (!next) return std::unexpected(next.error());
      at = std::move(*next);
      continue;
    }
    const int fd = ::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    at = UniqueFd(fd);
  }
  return at;
}

IoResult create_private_dir(const fs::path& path) {
  if (path.empty()) return {};
  auto opened = open_private_dir(path);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<UniqueFd, std::error_code> create_private_file_at(int dir_fd, std::string_view name) {
  const std::string file(name);
  if (!is_one_component(file)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::openat(dir_fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd owned(fd);
  if (::fchmod(fd, 0600) != 0) return std::unexpected(last_error());
  return owned;
}

std::error_code not_own_folder_error() {
  static const OwnFolderCategory category;
  return {1, category};
}

std::expected<UniqueFd, std::error_code> open_private_dir_below(const fs::path& base, const fs::path& below) {
  if (path_has_nul(base) || path_has_nul(below) || below.is_absolute() || below.empty()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const int base_fd = open_path(base, O_RDONLY | O_DIRECTORY);
  if (base_fd < 0) return std::unexpected(last_error());
  UniqueFd at(base_fd);
  for (const auto& part : below) {
    if (part == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (part.empty() || part == ".") continue;
    auto next = open_own_dir_at(at.get(), part.c_str());
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  return at;
}

IoResult replace_file_in_dir(int dir_fd, std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string target(name);
  if (!is_one_component(target)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string fresh;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fresh = "." + target + "." + random_file_tag() + ".part";
    fd = ::openat(dir_fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  UniqueFd out(fd);
  auto wrote = write_all(fd, bytes);
  if (wrote && ::renameat(dir_fd, fresh.c_str(), dir_fd, target.c_str()) != 0) wrote = std::unexpected(last_error());
  if (!wrote) ::unlinkat(dir_fd, fresh.c_str(), 0);
  return wrote;
}

IoResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // failed to write whole buffer
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto fd = create_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  return write_all(fd->get(), bytes);
}

IoResult write_private_file(const fs::path& path, std::string_view text) {
  return write_private_file(path, text_bytes(text));
}

// The temporary file of an atomic write, always a new file: a leftover of an interrupted
// write (or anything else found at that name, a link included) is removed first.
static std::expected<UniqueFd, std::error_code> create_fresh_private_file(const fs::path& path) {
  auto fd = open_private(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd || fd.error() != std::errc::file_exists) return fd;
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return open_private(path, O_WRONLY | O_CREAT | O_EXCL);
}

IoResult write_private_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    auto fd = create_fresh_private_file(tmp);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), bytes); !w) return w;
    if (::fsync(fd->get()) != 0) return std::unexpected(last_error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // The rename itself must survive a crash; a folder that cannot be flushed is not fatal.
  (void)fsync_dir(path.parent_path());
  return {};
}

IoResult write_private_file_atomic(const fs::path& path, std::string_view text) {
  return write_private_file_atomic(path, text_bytes(text));
}

std::error_code not_regular_file_error() {
  static const FileErrorCategory category;
  return {1, category};
}

std::expected<UniqueFd, std::error_code> open_regular_for_replace(const fs::path& path, mode_t mode) {
  // Looked at first so that a FIFO or device gets the clear refusal, not whatever its open
  // says; the check after the open is the one that holds if the name changes meanwhile.
  struct stat seen{};
  if (!path_has_nul(path) && ::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
    return std::unexpected(not_regular_file_error());
  }
  // Non-blocking so that a FIFO swapped in after the look is never waited on.
  int fd = open_path(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return std::unexpected(errno == ELOOP ? not_regular_file_error() : last_error());
  UniqueFd owned(fd);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return std::unexpected(last_error());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_regular_file_error());
  if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
  return owned;
}

namespace {
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(UniqueFd owned) {
  const int fd = owned.get();
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const fs::path& path) {
  int fd = open_path(path, O_RDONLY);
  if (fd < 0) return std::unexpected(last_error());
  return read_all(UniqueFd(fd));
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes_at(int dir_fd, std::string_view name) {
  const std::string file(name);
  if (!is_one_component(file)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::openat(dir_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return read_all(UniqueFd(fd));
}

std::expected<std::string, std::error_code> read_file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::expected<std::vector<std::uint8_t>, std::error_code>> FileChunkStream::next() {
  if (!fd_) return std::nullopt;
  std::vector<std::uint8_t> chunk(kChunkSize);
  ssize_t n;
  do {
    n = ::read(fd_.get(), chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const auto err = last_error();
    fd_.reset();
    return std::unexpected(err);
  }
  if (n == 0) {
    fd_.reset();
    return std::nullopt;
  }
  chunk.resize(static_cast<std::size_t>(n));
  return chunk;
}

}  // namespace venlox::core
