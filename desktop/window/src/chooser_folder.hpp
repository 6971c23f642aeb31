#pragma once
// The folder a file chooser opens on. GTK's chooser, given a folder that is not there, opens on
// nothing and complains on standard error for every row it tries to show; it is given the
// nearest folder that is there instead.
#include <filesystem>

namespace venlox::window {

// `wanted` when it is a folder, else its nearest parent that is one; `fallback` when none is
// (a relative path whose first part is missing, say).
std::filesystem::path nearest_existing_folder(const std::filesystem::path& wanted, const std::filesystem::path& fallback);

}  // namespace venlox::window
