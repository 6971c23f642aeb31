/*
 * Builds the table of shell operations the page may call and decides single calls against it.
 * build_window_permissions turns a static list of areas into keys of the form "area|operation",
 * each with a grant for local content in the window "main". check_shell_call strips an optional
 * prefix from the operation, looks the key up and tests the conditions of its grants. A key
 * without a grant is refused, so an operation stays closed until it is listed as granted. The
 * file-system scope is a separate check on paths, which check_shell_call does not consult.
 */
#include "venlox/ui/window_permissions.hpp"

#include <fnmatch.h>

#include <fmt/format.h>

namespace venlox::ui {
namespace {

// The views point at string literals, which live for the whole run; a view of a temporary string
// would dangle.
struct AreaOperations {
  std::string_view area;
  std::vector<std::string_view> granted;
  // These names reach only the definitions. What refuses the call is that no grant exists for the
  // key, so moving a name to granted is enough to open it.
  std::vector<std::string_view> refused;  // known to the shell, never granted to the page
};

// Every operation area of the shell with the operations the page in "main" may call and
// the ones it may not. Dialogs, the updater and program spawning are refused: files are
// named only through the program's own pickers, updates go through the program's commands.
const std::vector<AreaOperations>& operation_areas() {
  // Built on the first call and shared afterwards, so callers may keep the returned reference.
  static const std::vector<AreaOperations> areas = {
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
        "register_listener", "remove_listener"},
       {"app_hide", "app_show", "set_app_theme", "fetch_data_store_identifiers", "remove_data_store"}},
      {"clipboard", {"read_text", "write_text"}, {"read_image", "write_image", "write_html", "clear"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new", "create_default", "get", "items", "append", "prepend", "insert", "remove", "remove_at", "popup",
        "text", "set_text", "set_icon", "set_accelerator", "is_enabled", "set_enabled", "is_checked",
        "set_checked", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
        "set_as_windows_menu_for_nsapp"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_title",
        "set_tooltip", "set_visible", "set_show_menu_on_left_click", "set_menu_on_left_click",
        "set_temp_dir_path"},
       {}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_show", "webview_hide", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "set_webview_focus", "print", "webview_close",
        "clear_all_browsing_data"}},
      {"window",
       {"title", "theme", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
        "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position",
        "get_all_windows", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "activity_name", "scene_identifier", "close", "minimize", "toggle_maximize",
        "internal_toggle_maximize", "start_dragging", "start_resize_dragging", "set_size", "set_position",
        "set_icon", "set_badge_count"},
       {"show", "hide", "set_focus", "maximize", "unmaximize", "unminimize", "center", "create", "destroy",
        "set_title", "set_theme", "set_decorations", "set_shadow", "set_min_size", "set_max_size",
        "set_size_constraints", "set_always_on_top", "set_fullscreen", "set_cursor_icon", "set_progress_bar",
        "set_overlay_icon"}},
      {"dialog", {}, {"open", "save", "message", "ask", "confirm"}},
      // The attachment tray and the emoji picker read a picked file's size before its bytes;
      // the shell answers both only for paths the user picked or dropped.
      {"fs",
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "stat"},
       {"write_file", "write_text_file", "rename", "remove", "copy_file", "truncate", "ftruncate", "open",
        "create", "seek", "lstat", "fstat", "watch", "unwatch"}},
      {"notification",
       {"is_permission_granted", "check_permissions", "request_permission", "permission_state", "show",
        "notify", "batch", "cancel", "get_active", "get_pending", "remove_active", "register_action_types",
        "register_listener", "create_channel", "delete_channel", "list_channels"},
       {}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {"hostname"}},
      {"process", {"exit", "restart"}, {}},
      {"opener", {"open"}, {}},
      {"shell", {}, {"execute", "spawn", "kill", "stdin_write"}},
      {"updater", {}, {"check", "download", "install", "download_and_install"}},
  };
  return areas;
}

constexpr std::string_view kMainWindow = "main";

// Turns "plugin:window|minimize" into "window|minimize" and leaves a name without the prefix as it
// is. The result is a view into the argument, so it lives only as long as the caller's string.
std::string_view strip_plugin_prefix(std::string_view operation) {
  constexpr std::string_view prefix = "plugin:";
  if (operation.substr(0, prefix.size()) == prefix) operation.remove_prefix(prefix.size());
  return operation;
}

bool pattern_matches(const std::string& pattern, std::string_view label) {
  const std::string text(label);
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool path_matches_any(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& pattern : patterns)
    if (pattern_matches(pattern, path)) return true;
  return false;
}

}  // namespace

WindowPermissions build_window_permissions() {
  WindowPermissions permissions;
  // Local content only, window "main", and no webview patterns, which check_shell_call reads as
  // any webview.
  const GrantEntry main_window_local{true, {std::string(kMainWindow)}, {}, std::nullopt};
  for (const auto& area : operation_areas()) {
    PermissionArea definition{std::string(area.area), {}};
    // Both lists are defined in full: "hostname" is refused in the area "os", yet yields
    // "allow-hostname" and "deny-hostname". Defining a name grants nothing; only the loop over
    // area.granted below does.
    for (const auto* list : {&area.granted, &area.refused}) {
      for (auto operation : *list) {
        definition.permissions.push_back(fmt::format("allow-{}", operation));
        definition.permissions.push_back(fmt::format("deny-{}", operation));
      }
    }
    permissions.definitions.push_back(std::move(definition));
    for (auto operation : area.granted)
      permissions.granted[fmt::format("{}|{}", area.area, operation)] = {main_window_local};
  }
  // These have no key in granted, so they open nothing in check_shell_call and only add to
  // granted_operation_count.
  permissions.unnamed_file_system_grants = 2;
  return permissions;
}

std::size_t granted_operation_count(const WindowPermissions& permissions) {
  return permissions.granted.size() + permissions.unnamed_file_system_grants;
}

std::expected<void, std::string> check_shell_call(const WindowPermissions& permissions, const ShellCall& call) {
  const std::string_view operation = strip_plugin_prefix(call.operation);
  // Content that is not local is named as the reason first, even where the operation would be
  // refused for local content as well. The operation appears without its "plugin:" prefix.
  const auto refusal = [&] {
    if (!call.local_content)
      return fmt::format("{} not allowed: the page's content is not local", operation);
    return fmt::format("{} not allowed on window \"{}\"", operation, call.window_label);
  };
  // Looked up before the grants, so a denied key is refused on every window whatever granted holds
  // for it. build_window_permissions adds no such key.
  if (auto denied = permissions.denied.find(std::string(operation)); denied != permissions.denied.end())
    return std::unexpected(refusal());
  const auto granted = permissions.granted.find(std::string(operation));
  if (granted == permissions.granted.end()) return std::unexpected(refusal());
  // The entries are alternatives: one whose conditions all hold is enough, and one that fails
  // leaves the next its chance.
  for (const auto& entry : granted->second) {
    if (entry.local_only && !call.local_content) continue;
    bool window_ok = false;
    for (const auto& pattern : entry.windows) window_ok = window_ok || pattern_matches(pattern, call.window_label);
    if (!window_ok) continue;
    // An empty list means the opposite for the two kinds: without webview patterns any webview
    // fits, without window patterns no window does.
    bool webview_ok = entry.webviews.empty();
    for (const auto& pattern : entry.webviews) webview_ok = webview_ok || pattern_matches(pattern, call.webview_label);
    if (webview_ok) return {};
  }
  return std::unexpected(refusal());
}

bool file_system_scope_allows(const FileSystemScope& scope, std::string_view path) {
  return path_matches_any(scope.allow, path) && !path_matches_any(scope.deny, path);
}

}  // namespace venlox::ui
