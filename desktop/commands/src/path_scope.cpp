/*
 * Remembers which files and directories were granted and decides whether a path falls within them.
 * Grants and queries pass through the same normaliser, so they compare as equal text whatever dots
 * or repeated slashes they came with. Normalising is pure text work and does not resolve links.
 * Files and directories have separate locks, which are not held together.
 */
#include "venlox/commands/path_scope.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace venlox::commands {

// Tracing "/a/./b//../c": "a" and "b" are kept, "." and the doubled slash are skipped, ".." cuts
// "/a/b" back to "/a", and the result is "/a/c". Relative paths stay relative, and a trailing
// slash disappears.
std::optional<std::string> path_scope_normalize(std::string_view path) {
  std::string out;
  std::vector<std::size_t> name_starts;  // where each kept name begins in `out`
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute) out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing above the start is refused and not clamped, so "/.." and "../x" both give no
      // result.
      if (name_starts.empty()) return std::nullopt;
      // For "/a/b" the last name starts at 3 and its slash goes too, leaving "/a". For "/a" the
      // start is 1 and the slash is the root, which has to stay.
      std::size_t start = name_starts.back();
      name_starts.pop_back();
      // Drop the name and the separator that joined it.
      if (start > 0 && out[start - 1] == '/' && !(absolute && start == 1)) --start;
      out.resize(start);
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    name_starts.push_back(out.size());
    out.append(part);
  }
  return out;
}

void PathScope::grant_file(std::string_view path) {
  auto normal = path_scope_normalize(path);
  // A path without a normal form grants nothing, and the caller is not told.
  if (!normal) return;
  std::lock_guard lock(files_lock_);
  files_.insert(std::move(*normal));
}

void PathScope::grant_dir(std::string_view path) {
  auto normal = path_scope_normalize(path);
  if (!normal) return;
  std::lock_guard lock(dirs_lock_);
  if (std::find(dirs_.begin(), dirs_.end(), *normal) == dirs_.end()) dirs_.push_back(std::move(*normal));
}

void PathScope::grant_paths(std::span<const std::filesystem::path> paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // With an error code the test returns false instead of throwing, so a path that does not exist
    // yet is granted as a single file.
    if (std::filesystem::is_directory(p, ec)) grant_dir(p.native());
    else grant_file(p.native());
  }
}

namespace {

// True when `path` is `dir` or lies below it, compared component by component.
bool lies_under(std::string_view path, std::string_view dir) {
  // A shared prefix is not enough: "/home/ab" starts with "/home/a", but its next character is "b"
  // and not a slash, so it is outside. The size check also keeps the index in range.
  if (!path.starts_with(dir)) return false;
  if (path.size() == dir.size()) return true;
  return dir.ends_with('/') || path[dir.size()] == '/';
}

}  // namespace

bool PathScope::covers(std::string_view path) const {
  const auto normal = path_scope_normalize(path);
  if (!normal) return false;
  {
    std::lock_guard lock(files_lock_);
    if (files_.contains(*normal)) return true;
  }
  std::lock_guard lock(dirs_lock_);
  for (const auto& dir : dirs_) {
    if (lies_under(*normal, dir)) return true;
  }
  return false;
}

core::CoreResult<void> path_scope_check(std::string_view path, const PathScope& scope, std::string_view command) {
  if (scope.covers(path)) return {};
  return std::unexpected(
      core::CoreError::message(fmt::format("{}: that location was not chosen in a file dialog on this device", command)));
}

}  // namespace venlox::commands
