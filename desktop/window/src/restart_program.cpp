/*
 * Prefers a non-empty appimage value, taken as it is, and otherwise passes on running, which may
 * itself hold nothing.
 */
#include "restart_program.hpp"

namespace venlox::window {

std::optional<std::filesystem::path> program_to_restart(const char* appimage,
                                                        const std::optional<std::filesystem::path>& running) {
  if (appimage != nullptr && *appimage != '\0') return std::filesystem::path(appimage);
  return running;
}

}  // namespace venlox::window
