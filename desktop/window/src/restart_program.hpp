#pragma once
// The file a restart starts: the installed image (APPIMAGE's value) when the program runs from
// one, since an update replaces that file and the running executable is then the old one (or,
// for an AppImage, its mounted copy, which goes away with this process); else the running
// executable.
#include <filesystem>
#include <optional>

namespace venlox::window {

// `appimage` is APPIMAGE's value (null or empty when unset); `running` the running executable.
std::optional<std::filesystem::path> program_to_restart(const char* appimage,
                                                        const std::optional<std::filesystem::path>& running);

}  // namespace venlox::window
