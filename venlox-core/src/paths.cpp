/*
 * Works out where data lives and which program file is running. The environment picks the base
 * directory, and DataPaths keeps that choice plus an optional server slug that can change while
 * other threads read it.
 */
#include "venlox/core/paths.hpp"
#include "venlox/core/program_file.hpp"

#include "venlox/text/utf8.hpp"

#include <cstdlib>
#include <mutex>

namespace venlox::core {
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so the caller falls back to its next choice.
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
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

DataPaths::DataPaths(std::filesystem::path data_dir, bool given) : data_dir_(std::move(data_dir)), given_(given) {}

DataPaths DataPaths::from_environment() {
  return DataPaths(core::data_dir(), core::data_dir_override().has_value());
}

// The lock cannot be copied, so the copy gets its own, and the slug is read through the getter,
// which holds the other object's lock. Later slug changes do not pass between the two.
DataPaths::DataPaths(const DataPaths& other) : data_dir_(other.data_dir_), given_(other.given_), slug_(other.server_slug()) {}

std::optional<std::filesystem::path> DataPaths::data_dir_override() const {
  if (!given_) return std::nullopt;
  return data_dir_;
}

std::filesystem::path DataPaths::server_data_dir() const {
  std::shared_lock lock(slug_lock_);
  if (!slug_) return data_dir_;
  // With the slug "a" this is servers/a below the data directory; without one it is the data
  // directory itself.
  return data_dir_ / "servers" / *slug_;
}

void DataPaths::set_server_slug(std::optional<std::string> slug) {
  std::unique_lock lock(slug_lock_);
  slug_ = std::move(slug);
}

std::optional<std::string> DataPaths::server_slug() const {
  std::shared_lock lock(slug_lock_);
  return slug_;
}

bool path_has_nul(const std::filesystem::path& path) {
  // System calls take C strings and would stop at the NUL, and so act on a shorter path.
  return path.native().find('\0') != std::string::npos;
}

std::expected<std::filesystem::path, std::error_code> locate_running_executable() {
  std::error_code error;
  // Linux adds " (deleted)" to this link's text once the file is gone, and the text is returned as
  // it stands.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  if (self.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return self;
}

std::optional<std::filesystem::path> running_executable() {
  auto self = locate_running_executable();
  if (!self) return std::nullopt;
  return std::move(*self);
}

}  // namespace venlox::core
