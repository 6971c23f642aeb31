#pragma once
// The per-device switch of the in-app terminal: one flag in "device-settings.json" in the
// active server's folder, off unless the user turned it on. Every account on this server and
// computer shares it; it is never sent anywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"

namespace venlox::core::terminal {

// <server data dir>/device-settings.json.
std::filesystem::path device_settings_path(const DataPaths& paths);

// The flag a file's text holds: an object whose other keys are skipped, or the one-element
// array form; none when the text does not read (a repeated key, a value other than true or
// false, anything but white space after it).
std::optional<bool> read_device_settings(std::string_view text);
// The file's whole content: two-space indented, no final newline (30 bytes on, 31 off).
std::string device_settings_text(bool terminal_enabled);

// Whether a shell may be opened on this device; any failure to read reads as off. Read afresh
// on every call.
bool is_terminal_enabled(const DataPaths& paths);
// Replaces the file (mode 0600, its folder made 0700) with only this flag.
CoreResult<void> set_terminal_enabled(const DataPaths& paths, bool enabled);

}  // namespace venlox::core::terminal
