#include "venlox/core/terminal/switch.hpp"

#include <fmt/format.h>

#include "venlox/api/json.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/io_error_texts.hpp"

namespace venlox::core::terminal {

namespace {

constexpr std::string_view kSwitchKey = "terminal_enabled";

std::optional<bool> switch_value(const api::JsonValue& value) {
  if (value.kind() != api::JsonKind::boolean) return std::nullopt;
  return value.as_bool();
}

}  // namespace

std::filesystem::path device_settings_path(const DataPaths& paths) { return paths.server_data_dir() / "device-settings.json"; }

std::optional<bool> read_device_settings(std::string_view text) {
  auto doc = api::parse_json(text);
  if (!doc) return std::nullopt;
  const api::JsonValue root = doc->root();
  if (root.kind() == api::JsonKind::array) {
    if (root.size() == 0) return false;
    if (root.size() > 1) return std::nullopt;
    return switch_value(root.item(0));
  }
  if (root.kind() != api::JsonKind::object) return std::nullopt;
  std::optional<bool> found;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) != kSwitchKey) continue;
    if (found) return std::nullopt;
    found = switch_value(root.entry(i));
    if (!found) return std::nullopt;
  }
  return found.value_or(false);
}

// Formatted rather than added up: GCC 12 misreads the short-string buffer of a chain of
// additions and reports copies out of its bounds.
std::string device_settings_text(bool terminal_enabled) {
  return fmt::format("{{\n  \"{}\": {}\n}}", kSwitchKey, terminal_enabled ? "true" : "false");
}

bool is_terminal_enabled(const DataPaths& paths) {
  auto text = read_file_text(device_settings_path(paths));
  if (!text) return false;
  return read_device_settings(*text).value_or(false);
}

CoreResult<void> set_terminal_enabled(const DataPaths& paths, bool enabled) {
  const auto path = device_settings_path(paths);
  if (path.has_parent_path()) {
    if (auto made = create_private_dir(path.parent_path()); !made)
      return std::unexpected(CoreError::message("create data dir: " + io_error_text(made.error())));
  }
  if (auto written = write_private_file(path, device_settings_text(enabled)); !written)
    return std::unexpected(device_settings_write_error(written.error()));
  return {};
}

}  // namespace venlox::core::terminal
