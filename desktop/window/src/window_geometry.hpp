#pragma once
// The window's size and position as the user left them, kept by the shell in a small file
// beside the program's data, so the next start draws its first frame at that size instead of
// the built-in one and then jumping.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace venlox::window {

struct KeptGeometry {
  int width = 0;   // logical pixels
  int height = 0;
  int x = 0;       // the top-left corner on the screen
  int y = 0;
};

// The kept geometry from the file's text: none when it is unreadable or out of the bounds a
// window can have (smaller than the smallest window, larger than any screen).
std::optional<KeptGeometry> parse_kept_geometry(std::string_view text);
std::string kept_geometry_text(const KeptGeometry& geometry);

// Where the shell keeps it for a data folder.
std::filesystem::path kept_geometry_file(const std::filesystem::path& data_dir);

// Read and written whole; a missing or damaged file reads as none, a failed write is logged.
std::optional<KeptGeometry> read_kept_geometry(const std::filesystem::path& file);
void keep_geometry(const std::filesystem::path& file, const KeptGeometry& geometry);

}  // namespace venlox::window
