/*
 * Cleans a suggested name first, then numbers it until the path is free in the folder.
 */
#include "download_target.hpp"

#include <fmt/format.h>

#include "venlox/commands/dialog_options.hpp"

namespace venlox::window {

std::string safe_download_name(std::string_view suggested) { return commands::safe_file_name(suggested, "download"); }

std::filesystem::path download_destination(const std::filesystem::path& folder, std::string_view suggested) {
  const std::filesystem::path name = safe_download_name(suggested);
  std::filesystem::path candidate = folder / name;
  // Only the last extension splits off: a taken "a.tar.gz" gives "a.tar (2).gz".
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  std::error_code ec;
  // The link itself is checked, so a dangling one counts as taken; a failed lookup ends the
  // search.
  for (int copy = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++copy) {
    candidate = folder / fmt::format("{} ({}){}", stem, copy, extension);
  }
  return candidate;
}

}  // namespace venlox::window
