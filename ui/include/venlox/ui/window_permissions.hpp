#pragma once
// Which of the web-view shell's built-in operations the page may call. The program's own
// commands are outside this data: the shell sends them to the command table unchecked.
//
// Operation names are "<area>|<operation>" ("window|minimize"); the page calls them as
// "plugin:<area>|<operation>" and either form is accepted by the check.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::ui {

struct GrantEntry {
  bool local_only = true;                  // only the program's own embedded content
  std::vector<std::string> windows;        // window label patterns ("main")
  std::vector<std::string> webviews;       // empty: any web view inside a permitted window
  std::optional<std::string> scope;        // none for every grant
};

// Paths the shell's file operations may touch; both lists empty means no path at all.
struct FileSystemScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The shell's own named permissions of one operation area ("allow-minimize",
// "deny-minimize", ...), carried so that permissions can be looked up by name.
struct PermissionArea {
  std::string area;
  std::vector<std::string> permissions;
};

struct WindowPermissions {
  std::vector<PermissionArea> definitions;                 // 18 areas
  std::map<std::string, std::vector<GrantEntry>> granted;  // operation -> grants
  // The shell's default file-system set adds two entries that name no operation; they
  // count among the grants but allow nothing.
  std::size_t unnamed_file_system_grants = 0;
  std::map<std::string, std::vector<GrantEntry>> denied;   // empty
  FileSystemScope file_system_scope;                       // empty: no path admitted
};

// The fixed permission data of the window "main".
WindowPermissions build_window_permissions();

// Number of grants, counting the unnamed file-system entries (139).
std::size_t granted_operation_count(const WindowPermissions& permissions);

struct ShellCall {
  std::string_view operation;     // "window|minimize" or "plugin:window|minimize"
  std::string_view window_label;  // the calling window
  std::string_view webview_label;
  bool local_content = true;      // false when the page came from a remote address
};

// Allowed, or refused with "<operation> not allowed on window \"<label>\"" (or the
// remote-content variant). A refused call runs nothing.
std::expected<void, std::string> check_shell_call(const WindowPermissions& permissions, const ShellCall& call);

// Whether the shell's own file operations may use a path: only when the scope allows it
// and does not deny it. The interface's scope allows nothing.
bool file_system_scope_allows(const FileSystemScope& scope, std::string_view path);

}  // namespace venlox::ui
