#pragma once
// The delivery service's world on disk, so a stopped and restarted testbed still knows
// its accounts, devices, groups and what its write endpoints received. One JSON document
// in the state folder, in the seed's form plus the counters and write logs; written whole
// (temporary file, fsync, rename, owner-only) after a request that changed the world.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

nlohmann::ordered_json world_to_json(const DsWorld& world);
// What the write endpoints received, by log name (the "writes" of the document).
nlohmann::ordered_json write_logs_json(const DsWorld& world);
// The error text names what does not fit.
std::expected<DsWorld, std::string> world_from_json(const nlohmann::json& document);

struct LoadedWorld {
  DsWorld world;
  // A file that could not be read was moved aside (to `kept_aside`); the world is empty.
  std::optional<std::string> problem;
  std::optional<std::filesystem::path> kept_aside;
};

// The world saved in `file`; an empty one when there is no file yet.
LoadedWorld load_world(const std::filesystem::path& file);

class WorldStore {
 public:
  explicit WorldStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Remembers what the file holds, so an unchanged world is not written again.
  void loaded(const DsWorld& world);
  // Writes the world when it differs from what was last written.
  std::expected<void, std::string> save_if_changed(const DsWorld& world);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string last_written_;
};

}  // namespace venlox::testbed
