#pragma once
// Where a file the interface offers for download (the Emergency Kit, say) is saved: the
// user's downloads folder, under the name the page suggested, never over an existing file.
#include <filesystem>
#include <string>
#include <string_view>

namespace venlox::window {

// The suggested name made safe to use as one file name (commands::safe_file_name);
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `folder` / the safe name, or the first of "name (2).ext", "name (3).ext", ... that does not
// exist yet. Checks the folder as it is now; the download itself is written without
// overwriting, so a file that appears in between makes it fail rather than be lost.
std::filesystem::path download_destination(const std::filesystem::path& folder, std::string_view suggested);

}  // namespace venlox::window
