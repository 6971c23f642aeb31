#include "venlox/core/paths.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace venlox::core {
namespace {

std::shared_mutex& slug_lock() {
  static std::shared_mutex lock;
  return lock;
}
std::optional<std::string>& slug_slot() {
  static std::optional<std::string> slot;
  return slot;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::filesystem::path> data_dir_override() {
  if (auto dir = utf8_env("VENLOX_DATA_DIR")) return std::filesystem::path(*dir);
  return std::nullopt;
}

std::filesystem::path data_dir() {
  if (auto dir = data_dir_override()) return *dir;
  if (auto home = utf8_env("HOME")) return std::filesystem::path(*home) / ".local/share/venlox";
  return std::filesystem::path(".local/share/venlox");
}

std::filesystem::path server_data_dir() {
  auto dir = data_dir();
  std::shared_lock lock(slug_lock());
  if (!slug_slot()) return dir;
  return dir / "servers" / *slug_slot();
}

void set_server_slug(std::optional<std::string> slug) {
  std::unique_lock lock(slug_lock());
  slug_slot() = std::move(slug);
}

std::optional<std::string> server_slug() {
  std::shared_lock lock(slug_lock());
  return slug_slot();
}

}  // namespace venlox::core
