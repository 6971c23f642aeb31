#pragma once
// Replacing the AppImage the program runs from with a new package, so that a crash at any
// moment leaves either the old file or the new one under its name: the package goes to
// "<APPIMAGE>.update-<random>" beside it with the old file's mode, is flushed, renamed over
// the old file, and the folder is flushed. A temporary file left by an earlier crash is
// removed first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace venlox::updater {

// Blocking.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& appimage,
                                                  std::span<const std::uint8_t> package);

// The temporary files of earlier attempts beside `appimage` (for tests and the cleanup).
std::vector<std::filesystem::path> leftover_updates(const std::filesystem::path& appimage);

}  // namespace venlox::updater
