#include "download_target.hpp"

#include <fmt/format.h>

namespace venlox::window {

std::string safe_download_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    name.push_back(c);
  }
  const auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name.empty() ? std::string("download") : name;
}

std::filesystem::path download_destination(const std::filesystem::path& folder, std::string_view suggested) {
  const std::filesystem::path name = safe_download_name(suggested);
  std::filesystem::path candidate = folder / name;
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  std::error_code ec;
  for (int copy = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++copy) {
    candidate = folder / fmt::format("{} ({}){}", stem, copy, extension);
  }
  return candidate;
}

}  // namespace venlox::window
