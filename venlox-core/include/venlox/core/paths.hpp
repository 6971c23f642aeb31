#pragma once
// Where the program keeps its files: the data directory and the chosen server's folder.
// Nothing here creates anything on disk; each user of a path creates what it needs.
#include <filesystem>
#include <optional>
#include <string>

namespace venlox::core {

// VENLOX_DATA_DIR when set and valid UTF-8, else $HOME/.local/share/venlox, else the
// relative ".local/share/venlox". Worked out afresh on every call.
std::filesystem::path data_dir();

// The overriding data directory (VENLOX_DATA_DIR when set and valid UTF-8), or none.
std::optional<std::filesystem::path> data_dir_override();

// The data directory while no server is chosen, else <data dir>/servers/<slug>.
std::filesystem::path server_data_dir();

// Sets (or clears) the chosen server's folder name; done once the chosen server is loaded.
void set_server_slug(std::optional<std::string> slug);
std::optional<std::string> server_slug();

// True when the path's text holds a NUL byte. The system reads a path only up to its first
// NUL, so such a path would name another file than any check of its whole text saw; every
// place that takes a path from outside refuses it.
bool path_has_nul(const std::filesystem::path& path);

// The service name under which the keystore files its secrets in the OS keyring.
inline constexpr const char* kKeyringService = "venlox";

}  // namespace venlox::core
