#pragma once
// Scratch folders for tests: a fresh, empty folder under the system's temporary folder,
// removed with everything in it when the test program that made it exits normally.
// Folders made before a fork are left to the parent, so a child that exits early never
// takes away what the parent is still checking.
#include <filesystem>
#include <string>

namespace venlox::testing {

// "<temp>/venlox-<prefix>-<name>-<pid>", emptied and created (mode 0700).
std::filesystem::path scratch_dir(const std::string& prefix, const std::string& name);

}  // namespace venlox::testing
