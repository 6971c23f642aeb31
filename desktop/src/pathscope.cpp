#include "venlox/desktop/pathscope.hpp"

#include "venlox/core/paths.hpp"

namespace venlox::desktop {
namespace fs = std::filesystem;

namespace {

// True when `path` is `base` or lies beneath it, component by component.
bool starts_with_components(std::string_view path, std::string_view base) {
  if (path.substr(0, base.size()) != base) return false;
  if (path.size() == base.size()) return true;
  return base.ends_with('/') || path[base.size()] == '/';
}

// The path with every link resolved; for a path that does not exist yet, its existing
// leading part resolved and the rest appended.
std::string real_form(const std::string& normalized) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(normalized), ec);
  if (ec) return normalized;
  auto again = path_scope_normalize(real);
  return again ? *again : normalized;
}

}  // namespace

// GCC 12 loses track of the short-string buffer when it inlines the string building here, and
// reports copies out of its bounds, overlapping or too long: false reports of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::optional<std::string> path_scope_normalize(const fs::path& path) {
  // The system would stop at the NUL and open another file than the one checked here.
  if (core::path_has_nul(path)) return std::nullopt;
  std::string out;
  int depth = 0;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;  // a trailing separator yields an empty part
    if (name == "/") {
      out = "/";
      continue;
    }
    if (name == "..") {
      if (depth == 0) return std::nullopt;
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : (cut == 0 ? 1 : cut));
      --depth;
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    ++depth;
  }
  return out;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

void PathScope::grant_file(const fs::path& path) {
  auto n = path_scope_normalize(path);
  if (!n) return;
  std::lock_guard g(files_lock_);
  files_.insert(*n);
}

void PathScope::grant_dir(const fs::path& path) {
  auto n = path_scope_normalize(path);
  if (!n) return;
  std::lock_guard g(dirs_lock_);
  dirs_.insert(*n);
}

void PathScope::grant_paths(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      grant_dir(p);
    } else {
      grant_file(p);
    }
  }
}

core::CoreResult<void> PathScope::check(const fs::path& path, std::string_view command) const {
  auto refuse = [&] {
    return std::unexpected(
        core::CoreError::message(std::string(command) + ": that location was not chosen in a file dialog on this device"));
  };
  const auto n = path_scope_normalize(path);
  if (!n) return refuse();
  {
    std::lock_guard g(files_lock_);
    if (files_.contains(*n)) return {};  // exactly the name the user chose
  }
  const std::string real = real_form(*n);
  // Beneath a chosen folder, the lexical rule decides what was chosen and the resolved
  // form keeps a link inside the folder from reaching outside it: both must hold.
  std::lock_guard g(dirs_lock_);
  for (const auto& dir : dirs_) {
    if (starts_with_components(*n, dir) && starts_with_components(real, real_form(dir))) return {};
  }
  return refuse();
}

}  // namespace venlox::desktop
