#include "venlox/testbed/startup.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace venlox::testbed {

std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!error) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  if (error) return std::unexpected(fmt::format("cannot prepare the state folder {}: {}", dir.string(), error.message()));
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << contents;
    out.flush();
    if (!out) return std::unexpected(fmt::format("cannot write {}", temporary.string()));
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(fmt::format("cannot rename {} to {}: {}", temporary.string(), path.string(), error.message()));
  return {};
}

}  // namespace venlox::testbed
