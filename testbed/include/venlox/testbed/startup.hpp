#pragma once
// Start-up chores of the program: the state folder and the port file scripts wait for.
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace venlox::testbed {

// Creates the folder (and parents) and restricts it to its owner (0700).
std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir);

// Writes `contents` to `path` (owner-only) through a flushed temporary file and a
// rename, so a reader never sees a half-written file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& contents);

}  // namespace venlox::testbed
