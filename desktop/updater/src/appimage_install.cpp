#include "venlox/updater/appimage_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/crash_point.hpp"

namespace venlox::updater {

namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::string temporary_prefix(const std::filesystem::path& appimage) { return appimage.filename().string() + ".update-"; }

// The temporary file's name ends in 8 random bytes, in hex.
constexpr std::size_t kTemporaryTagBytes = 8;
constexpr std::size_t kTemporaryTagDigits = 2 * kTemporaryTagBytes;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("could not write", path));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// A temporary file an earlier install of this user made and did not rename: the name it
// draws (the prefix and 16 hex digits), a regular file (never a link or a folder), this
// user's own.
bool is_own_leftover(const std::filesystem::path& appimage, const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  const std::string prefix = temporary_prefix(appimage);
  if (name.size() != prefix.size() + kTemporaryTagDigits || !name.starts_with(prefix)) return false;
  const std::string_view tag = std::string_view(name).substr(prefix.size());
  if (tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  struct stat seen {};
  return ::lstat(entry.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_uid == ::geteuid();
}

}  // namespace

std::vector<std::filesystem::path> leftover_updates(const std::filesystem::path& appimage) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(appimage.parent_path(), error)) {
    if (is_own_leftover(appimage, entry.path())) out.push_back(entry.path());
  }
  return out;
}

std::expected<void, std::string> replace_appimage(const std::filesystem::path& appimage,
                                                  std::span<const std::uint8_t> package) {
  // Only files this program's installs leave; whatever else carries such a name (another
  // user's folder, a link) stays, and a leftover that cannot go never stops the install.
  for (const auto& leftover : leftover_updates(appimage)) (void)::unlink(leftover.c_str());
  struct stat old {};
  if (::stat(appimage.c_str(), &old) != 0) return std::unexpected(errno_text("could not read", appimage));
  const mode_t mode = old.st_mode & 07777;

  auto suffix = crypto::random_bytes(kTemporaryTagBytes);
  if (!suffix) return std::unexpected(std::string("could not draw a name for the new file"));
  const std::filesystem::path temporary = appimage.parent_path() / (temporary_prefix(appimage) + api::hex_encode(*suffix));
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(errno_text("could not create", temporary));
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  };
  // The mode as it was, whatever the umask took from it at the open.
  if (::fchmod(file.get(), mode) != 0) return failed(errno_text("could not set the mode of", temporary));
  if (auto written = write_all(file.get(), package, temporary); !written) return failed(written.error());
  if (::fsync(file.get()) != 0) return failed(errno_text("could not flush", temporary));
  if (::close(file.release()) != 0) return failed(errno_text("could not close", temporary));
  engine::crash_point("update_install:1");
  if (::rename(temporary.c_str(), appimage.c_str()) != 0) return failed(errno_text("could not replace", appimage));
  Descriptor folder(::open(appimage.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0)
    return std::unexpected(errno_text("could not flush the folder of", appimage));
  return {};
}

}  // namespace venlox::updater
