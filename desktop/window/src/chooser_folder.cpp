#include "chooser_folder.hpp"

#include <system_error>

namespace venlox::window {

std::filesystem::path nearest_existing_folder(const std::filesystem::path& wanted, const std::filesystem::path& fallback) {
  std::error_code ec;
  for (std::filesystem::path at = wanted; !at.empty(); at = at.parent_path()) {
    if (std::filesystem::is_directory(at, ec)) return at;
    if (at == at.parent_path()) break;  // the root, which is its own parent
  }
  return fallback;
}

}  // namespace venlox::window
