#include "venlox/testbed/startup.hpp"

#include <fmt/format.h>

#include "venlox/core/files.hpp"

namespace venlox::testbed {

std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  if (auto made = core::create_private_dir(dir); !made) {
    return std::unexpected(fmt::format("cannot prepare the state folder {}: {}", dir.string(), made.error().message()));
  }
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, const std::string& contents) {
  if (auto written = core::write_private_file_atomic(path, std::string_view(contents)); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
  }
  return {};
}

}  // namespace venlox::testbed
