#pragma once
// The one immutable record the web-view shell is started with: identity, the one window,
// the content security policy, package and plug-in settings, the window permissions and
// the embedded asset table. Free of GTK so that it can be built and checked in tests.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "venlox/ui/asset_table.hpp"
#include "venlox/ui/content_security_policy.hpp"
#include "venlox/ui/window_permissions.hpp"

namespace venlox::ui {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

// "1.19.29" -> {1, 19, 29}; pre-release and build parts are kept as text.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string product_name;   // "Venlox"
  std::string package_name;   // "venlox"
  std::string version_text;   // "1.19.29"
  SemanticVersion version;
  std::string identifier;     // "com.venlox.app"
  std::string frontend_dist;  // build time only: where the built interface was taken from
  std::string dev_url;        // development builds only
};

// The settings of one window, under the names the configuration uses. Unset settings
// (std::nullopt) leave the shell's default.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<double> max_width, max_height, x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool create = true;
  std::optional<bool> devtools;
  std::optional<std::string> theme;  // unset: follow the desktop's light or dark choice
  std::optional<std::string> background_color, user_agent, proxy_url, data_directory,
      additional_browser_args;
  bool zoom_hotkeys_enabled = false, incognito = false, javascript_disabled = false,
       use_https_scheme = false, browser_extensions_enabled = false;
  bool allow_link_preview = true;
};

struct PackageSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, row by row
};

struct ApplicationContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  ContentSecurityPolicy content_security_policy;
  PackageSettings package_settings;
  std::vector<std::pair<std::string, nlohmann::json>> plugins;  // "deep-link", "updater"
  WindowPermissions permissions;
  WindowIcon default_window_icon;
  AssetTable assets;  // points at the compiled-in bytes; nothing is copied
};

// Builds the record from the asset table. Fails only when the version text is not a
// semantic version.
std::expected<ApplicationContext, std::string> build_application_context(const AssetTable& assets);

// Runs the builder on a thread of its own with an 8 MiB stack and waits for it, as the
// start-up does. A thread that cannot be created is reported as
// "unable to create thread with 8MiB stack".
std::expected<ApplicationContext, std::string> build_application_context_on_own_thread(const AssetTable& assets);

// The plug-in entry of that name, or nullptr.
const nlohmann::json* plugin_setting(const ApplicationContext& context, std::string_view name);

// The window of that label, or nullptr.
const WindowConfig* find_window(const ApplicationContext& context, std::string_view label);

}  // namespace venlox::ui
