#pragma once
// The delivery service's world on disk, so a stopped, restarted or killed testbed still knows
// its accounts, devices, groups, envelopes and what its write endpoints received.
//
// It is kept in DIR/world.db, an SQLite database in WAL mode: the world's document (the
// seed's form plus the counters and write logs) one top-level section per row, and each
// sealed envelope in a row of its own, since the envelope logs are what grows. After a
// request that changed the world, the sections and envelopes that differ from what was
// last written are written in one transaction before the answer leaves.
//
// An older testbed kept the whole document in DIR/world.json; such a file is read once,
// moved into the database and renamed world.json.imported.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

// The whole world as one document (the form world.json had).
nlohmann::ordered_json world_to_json(const DsWorld& world);
// The document without the envelopes of the logs (each log keeps its head) and without
// who posted each envelope: what the database keeps as sections. Of the largest sections,
// "accounts", "devices", "key_packages" and "conversations", those named in `left_out` are
// not built.
using SectionNames = std::set<std::string, std::less<>>;
nlohmann::ordered_json world_sections_json(const DsWorld& world, const SectionNames& left_out = {});
// The two sections an envelope's post changes beside the envelope's row, as
// `world_sections_json` writes them: "envelope_logs" (each log's head) and "next_arrival".
nlohmann::ordered_json envelope_post_sections_json(const DsWorld& world);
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

// The world of a world.json document; an empty one when there is no such file.
LoadedWorld load_world(const std::filesystem::path& file);

class WorldStore {
 public:
  explicit WorldStore(std::filesystem::path state_dir);
  ~WorldStore();
  WorldStore(const WorldStore&) = delete;
  WorldStore& operator=(const WorldStore&) = delete;

  // The kept world (an older world.json imported first); a database that cannot be read is
  // moved aside and the world starts empty.
  LoadedWorld load();
  // Writes what differs from the last load or save, in one transaction. On failure nothing
  // of it is written and the next call tries again.
  std::expected<void, std::string> save_if_changed(const DsWorld& world);
  // Writes what a request changed when all it changed is envelopes appended to the log of
  // `conversation_id` (with the log's head and the arrival count): the new rows and those two
  // sections, without writing out every other section only to find it as kept. Before
  // anything was kept, or for a log that was not only appended to, it saves as
  // `save_if_changed`, and so after a save that failed.
  std::expected<void, std::string> save_envelope_post(const DsWorld& world, const std::string& conversation_id);
  std::filesystem::path file() const { return state_dir_ / "world.db"; }

  struct Kept;

 private:
  // Moves a database that cannot be `failed` ("opened", "read") aside, with the problem said.
  LoadedWorld start_afresh(std::string_view failed, const std::string& why);
  // `save_if_changed` without noting whether it failed.
  std::expected<void, std::string> save_all_changes(const DsWorld& world);

  std::filesystem::path state_dir_;
  std::unique_ptr<Kept> kept_;
};

// What DIR/world.db holds now, read through a connection of its own; an empty world when
// there is none. For checks beside a running testbed and after it stopped.
LoadedWorld read_kept_world(const std::filesystem::path& state_dir);

}  // namespace venlox::testbed
