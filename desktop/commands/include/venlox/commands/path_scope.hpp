#pragma once
// The allow list of paths the user chose on this device during this run (file dialogs,
// drops, pasted files). Commands that take a path from the interface check it here
// before they touch it. Memory only; it only grows.
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "venlox/core/error.hpp"

namespace venlox::commands {

// Lexical normalisation: "." dropped, ".." removes the previous name; nothing when a
// ".." climbs above the start. Never touches the file system.
std::optional<std::string> path_scope_normalize(std::string_view path);

class PathScope {
 public:
  void grant_file(std::string_view path);
  void grant_dir(std::string_view path);
  // A directory grant for each path that is a directory (links followed), else a file grant.
  void grant_paths(std::span<const std::filesystem::path> paths);

  // True when the path equals a granted file or lies under a granted folder.
  bool covers(std::string_view path) const;

 private:
  mutable std::mutex files_lock_;
  std::unordered_set<std::string> files_;
  mutable std::mutex dirs_lock_;
  std::vector<std::string> dirs_;
};

// Nothing, or the Other error "<command>: that location was not chosen in a file dialog
// on this device".
core::CoreResult<void> path_scope_check(std::string_view path, const PathScope& scope, std::string_view command);

}  // namespace venlox::commands
