#pragma once
// What the program has learned, per network and server origin, about whether HTTP/3 gets
// through, and which origins announced HTTP/3 ("alt-svc"); kept in net-paths.json between
// runs. Networks appear only as keyed digests (network_id), never as addresses.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace venlox::core::net {

enum class PathVerdict : std::uint8_t { works, broken };

struct PathEntry {
  PathVerdict verdict = PathVerdict::works;
  std::uint32_t rtt_ms = 0;     // measured on the last success, 0 after a failure
  std::uint32_t failures = 0;   // consecutive failures, 0 after a success
  std::uint64_t retry_at = 0;   // Unix seconds before which a broken path is not retried; 0: none
  std::uint64_t seen_at = 0;    // Unix seconds of the last outcome; the oldest is evicted first
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

using NetworkId = std::array<std::uint8_t, 16>;
using PathMemoryKeyBytes = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxPathEntries = 64;

struct PathMemory {
  std::filesystem::path path;              // net-paths.json of the active server's folder
  PathMemoryKeyBytes key{};                // HMAC key of network_id
  std::map<std::string, PathEntry> paths;  // path_memory_key -> entry
  std::map<std::string, std::uint64_t> alt_svc;  // origin -> expiry (Unix seconds)
};

// Reads `path`; any problem (no file, bad JSON, a bad key) gives a fresh random key and
// empty maps. Nothing is logged and the file is left alone.
PathMemory load_path_memory(const std::filesystem::path& path);

// The memory as the file holds it: compact JSON, "key", "paths", "alt_svc" in this order.
std::string path_memory_json(const PathMemory& memory);
// The same, parsed; nothing when the text is not a readable path memory file.
std::optional<PathMemory> parse_path_memory(std::string_view text);

// Writes net-paths.json.tmp and renames it over net-paths.json; failures are dropped
// silently (the next save tries again). The caller holds the path memory lock.
void save_path_memory(const PathMemory& memory);

// 32 lowercase hex digits of the network id, "|", the origin.
std::string path_memory_key(const NetworkId& network_id, std::string_view origin);

// Removes the entries with the smallest seen_at until at most 64 remain.
void prune_path_memory(std::map<std::string, PathEntry>& paths);

// 300 s doubled per earlier consecutive failure, capped at one day.
std::uint64_t h3_backoff_seconds(std::uint32_t earlier_failures);

// Records a successful HTTP/3 connection; true when the file must be saved (the entry is
// new or its verdict changes).
bool record_h3_success(PathMemory& memory, const std::string& key, std::uint32_t rtt_ms, std::uint64_t now);
// Records a failed attempt with its back-off; the file is always saved afterwards.
void record_h3_failure(PathMemory& memory, const std::string& key, std::uint64_t now);

// The HTTP/3 connect budget for a path: the default without a working entry, otherwise
// 3 x rtt + 100 ms clamped to [default, max(default, 1500 ms)].
std::uint64_t h3_connect_budget_ms(const PathEntry* entry, std::uint64_t default_budget_ms);

// Wall-clock Unix seconds (0 before the epoch).
std::uint64_t unix_time_secs();

}  // namespace venlox::core::net
