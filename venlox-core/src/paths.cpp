#include "venlox/core/paths.hpp"

#include "venlox/api/utf8.hpp"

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
  if (v == nullptr || !api::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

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

bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace venlox::core
