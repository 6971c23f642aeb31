#pragma once
// Where the program keeps its files: the data directory and the chosen server's folder.
// Nothing here creates anything on disk; each user of a path creates what it needs.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

namespace venlox::core {

// VENLOX_DATA_DIR when set and valid UTF-8, else $HOME/.local/share/venlox, else the
// relative ".local/share/venlox". Worked out afresh on every call.
std::filesystem::path data_dir();

// The overriding data directory (VENLOX_DATA_DIR when set and valid UTF-8), or none.
std::optional<std::filesystem::path> data_dir_override();

// One account's data directory and the chosen server's folder inside it. Each account
// session owns one; two accounts in one process have two.
class DataPaths {
 public:
  // `given` tells whether the folder was chosen explicitly (VENLOX_DATA_DIR, or a caller's
  // own folder) rather than the default; the keystore then names its entries after it.
  DataPaths(std::filesystem::path data_dir, bool given);
  // data_dir() and whether VENLOX_DATA_DIR chose it.
  static DataPaths from_environment();
  DataPaths(const DataPaths& other);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The folder when it was chosen explicitly, else none.
  std::optional<std::filesystem::path> data_dir_override() const;
  // The data directory while no server is chosen, else <data dir>/servers/<slug>.
  std::filesystem::path server_data_dir() const;
  // Sets (or clears) the chosen server's folder name; done once the chosen server is loaded.
  void set_server_slug(std::optional<std::string> slug);
  std::optional<std::string> server_slug() const;

 private:
  std::filesystem::path data_dir_;
  bool given_ = false;
  mutable std::shared_mutex slug_lock_;
  std::optional<std::string> slug_;
};

// True when the path's text holds a NUL byte. The system reads a path only up to its first
// NUL, so such a path would name another file than any check of its whole text saw; every
// place that takes a path from outside refuses it.
bool path_has_nul(const std::filesystem::path& path);

// The service name under which the keystore files its secrets in the OS keyring.
inline constexpr const char* kKeyringService = "venlox";

}  // namespace venlox::core
