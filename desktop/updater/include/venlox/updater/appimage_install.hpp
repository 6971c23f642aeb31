#pragma once
// Replacing the AppImage the program runs from with a new package, so that a crash at any
// moment leaves either the old file or the new one under its name: the package goes to
// "<APPIMAGE>.update-<random>" beside it with the old file's mode, is flushed, renamed over
// the old file, and the folder is flushed. A temporary file an earlier install left (a crash
// between its create and its rename) is removed first: only a regular file of this user
// under exactly such a name; any other entry of that prefix is left alone and never fails
// the install.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace venlox::updater {

// Blocking.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& appimage,
                                                  std::span<const std::uint8_t> package);

// The temporary files earlier installs of this user left beside `appimage` (for tests and the
// cleanup).
std::vector<std::filesystem::path> leftover_updates(const std::filesystem::path& appimage);

}  // namespace venlox::updater
