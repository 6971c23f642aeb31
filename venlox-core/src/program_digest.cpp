#include "venlox/core/program_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "venlox/core/digest_text.hpp"
#include "venlox/core/program_file.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

namespace {

constexpr std::size_t kHashChunk = 8192;

std::string system_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Closes the descriptor on every way out.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(fmt::format("could not open {} for hashing: {}", path.string(), system_error_text(errno)));
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(fmt::format("could not read {} for hashing: {}", path.string(), "the digest could not start"));
  std::array<unsigned char, kHashChunk> chunk{};
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("could not read {} for hashing: {}", path.string(), system_error_text(errno)));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return lowercase_hex(digest);
}

std::expected<std::string, std::string> running_program_digest() {
  // A bundle runs from an unpacked copy; the file the user has is the bundle.
  if (const char* bundle = std::getenv("APPIMAGE")) return file_sha256_hex(bundle);
  auto self = locate_running_executable();
  if (!self) return std::unexpected(fmt::format("could not locate the running executable: {}", self.error().message()));
  return file_sha256_hex(*self);
}

boost::asio::awaitable<std::expected<std::string, std::string>> running_program_digest_on(
    boost::asio::thread_pool& pool) {
  // In an optional: a result handed back from the pool must have an empty state to start from.
  auto digest_call = on_blocking_pool(pool, [] { return std::optional(running_program_digest()); });
  auto digest = co_await std::move(digest_call);
  co_return std::move(*digest);
}

}  // namespace venlox::core
