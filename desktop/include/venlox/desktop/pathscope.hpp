#pragma once
// The allow list of locations the user chose on this device during this run (file
// dialogs, drops, pasted files). Every command that takes a path from the interface checks
// it here before it opens anything.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/error.hpp"

namespace venlox::desktop {

class PathScope {
 public:
  void grant_file(const std::filesystem::path& path);
  void grant_dir(const std::filesystem::path& path);
  // A directory grant for folders (following links), a file grant for anything else.
  void grant_paths(const std::vector<std::filesystem::path>& paths);

  // Succeeds when the path is covered; otherwise the error
  // "<command>: that location was not chosen in a file dialog on this device".
  core::CoreResult<void> check(const std::filesystem::path& path, std::string_view command) const;

 private:
  mutable std::mutex files_lock_;
  std::set<std::string> files_;
  mutable std::mutex dirs_lock_;
  std::set<std::string> dirs_;
};

// Lexical normalisation: "." dropped, ".." removes the previous name; nullopt when the
// path climbs above its start or holds a NUL byte. Links are not resolved and relative paths stay relative.
std::optional<std::string> path_scope_normalize(const std::filesystem::path& path);

}  // namespace venlox::desktop
