/*
 * Remembers for each network and origin whether a path worked or broke, and derives from that when
 * to retry and how long a connect may take. Loading parses the JSON file or starts empty with a
 * new key; the record functions then change the maps in memory only, and nothing reaches the disk
 * until save_path_memory writes the whole state. Times are seconds since the Unix epoch, passed in
 * by the caller. No function here takes a lock.
 */
#include "venlox/core/net/path_memory.hpp"

#include "venlox/core/files.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::core::net {

namespace {

using api::JsonKind;
using api::JsonValue;

// A member named twice anywhere makes the file unreadable.
bool has_duplicate_keys(const JsonValue& object) {
  // Checks this object's own members, not nested ones, so the parser calls it separately for the
  // root, "paths" and "alt_svc". Without it, emplace would silently keep the first of two equal
  // names.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (!seen.insert(object.key(i)).second) return true;
  }
  return false;
}

std::optional<JsonValue> member(const JsonValue& object, std::string_view name) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) == name) return object.entry(i);
  }
  return std::nullopt;
}

constexpr std::string_view kPathVerdictNames[] = {"works", "broken"};

// One path's entry, read and written through this declaration; the file around the entries
// is keyed by path and by origin, and is read and written by hand.
constexpr api::WireField<PathEntry> kPathEntryFields[] = {
    api::field<&PathEntry::verdict>("verdict"), api::field<&PathEntry::rtt_ms>("rtt_ms"),
    api::field<&PathEntry::failures>("failures"), api::field<&PathEntry::retry_at>("retry_at"),
    api::field<&PathEntry::seen_at>("seen_at")};
constexpr api::WireRecord<PathEntry> kPathEntry{"struct PathEntry", kPathEntryFields, api::WireForms::object};

std::optional<PathEntry> read_entry(const JsonValue& value) {
  auto entry = api::read_wire<PathEntry>(value);
  if (!entry) return std::nullopt;
  return *entry;
}

PathMemoryKeyBytes fresh_key() {
  PathMemoryKeyBytes key{};
  (void)crypto::random_fill(key);
  return key;
}

}  // namespace

// The std::type_identity argument carries no data; it selects the overload by type. The names live
// in a constexpr array of static duration, so the returned span stays valid.
std::span<const std::string_view> wire_kind_names(std::type_identity<PathVerdict>) { return kPathVerdictNames; }
const api::WireRecord<PathEntry>& wire_record(std::type_identity<PathEntry>) { return kPathEntry; }

// All or nothing: one bad entry, expiry or key rejects the whole text, so a caller never gets a
// half-filled memory. Other members of the root are ignored.
std::optional<PathMemory> parse_path_memory(std::string_view text) {
  auto doc = api::parse_json(text);
  if (!doc) return std::nullopt;
  const JsonValue root = doc->root();
  if (root.kind() != JsonKind::object || has_duplicate_keys(root)) return std::nullopt;
  auto key_text = member(root, "key");
  auto paths = member(root, "paths");
  auto alt_svc = member(root, "alt_svc");
  if (!key_text || !paths || !alt_svc) return std::nullopt;
  if (key_text->kind() != JsonKind::string || paths->kind() != JsonKind::object ||
      alt_svc->kind() != JsonKind::object || has_duplicate_keys(*paths) || has_duplicate_keys(*alt_svc)) {
    return std::nullopt;
  }
  std::string lower(key_text->as_string());
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto key = api::hex_decode(lower);
  // The length must be checked before the copy below, which does no bounds check of its own.
  if (!key || key->size() != 32) return std::nullopt;

  PathMemory memory;
  std::copy(key->begin(), key->end(), memory.key.begin());
  for (std::size_t i = 0; i < paths->size(); ++i) {
    auto entry = read_entry(paths->entry(i));
    if (!entry) return std::nullopt;
    memory.paths.emplace(std::string(paths->key(i)), *entry);
  }
  for (std::size_t i = 0; i < alt_svc->size(); ++i) {
    const JsonValue expiry = alt_svc->entry(i);
    if (expiry.kind() != JsonKind::unsigned_integer) return std::nullopt;
    memory.alt_svc.emplace(std::string(alt_svc->key(i)), expiry.as_u64());
  }
  return memory;
}

// A missing, unreadable or malformed file all end the same way: empty maps and a fresh key. That
// key exists only in memory until a save, which then replaces whatever was at the path.
PathMemory load_path_memory(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::optional<PathMemory> loaded;
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    loaded = parse_path_memory(text.str());
  }
  PathMemory memory = loaded ? std::move(*loaded) : PathMemory{.key = fresh_key()};
  // Set in both cases, since the JSON does not carry the path and save_path_memory needs it.
  memory.path = path;
  return memory;
}

std::string path_memory_json(const PathMemory& memory) {
  api::ordered_json paths = api::ordered_json::object();
  for (const auto& [key, entry] : memory.paths) {
    paths[key] = api::to_wire_json(entry);
  }
  api::ordered_json alt_svc = api::ordered_json::object();
  for (const auto& [origin, expiry] : memory.alt_svc) alt_svc[origin] = expiry;
  api::ordered_json file = api::ordered_json::object();
  file["key"] = api::hex_encode(memory.key);
  file["paths"] = std::move(paths);
  file["alt_svc"] = std::move(alt_svc);
  auto text = api::to_json_text(file);
  // An empty string means the conversion to text failed; a real result has at least the three
  // members.
  return text ? *text : std::string();
}

void save_path_memory(const PathMemory& memory) {
  const std::string text = path_memory_json(memory);
  // Leaves the previous file in place when there is nothing valid to write.
  if (text.empty()) return;
  // Owner-only and synced before the rename: the file holds the key that hides which
  // networks were seen, and a torn file would lose what was learned.
  (void)write_private_file_atomic(memory.path, text);
}

// Hex digits never include '|', so the first bar ends the network part whatever the origin
// contains. An id starting with bytes 01 02 gives a key starting "0102".
std::string path_memory_key(const NetworkId& network_id, std::string_view origin) {
  std::string key = api::hex_encode(network_id);
  key += '|';
  key += origin;
  return key;
}

// Drops the entries with the smallest seen_at until the count fits; on a tie the smallest key goes
// first. If the clock was set back, the entry just recorded can be the oldest and go.
void prune_path_memory(std::map<std::string, PathEntry>& paths) {
  while (paths.size() > kMaxPathEntries) {
    auto oldest = std::min_element(paths.begin(), paths.end(),
                                   [](const auto& a, const auto& b) { return a.second.seen_at < b.second.seen_at; });
    paths.erase(oldest);
  }
}

// Doubles from 300 s: 0 earlier failures give 300, 1 gives 600, 8 give 76800, and 9 would give
// 153600 but are held to one day. Capping the shift at 16 keeps it defined and free of overflow
// for large counts.
std::uint64_t h3_backoff_seconds(std::uint32_t earlier_failures) {
  const std::uint64_t backoff = std::uint64_t{300} << std::min<std::uint32_t>(earlier_failures, 16);
  return std::min<std::uint64_t>(backoff, 86'400);
}

// Returns true when the path is new or was broken. Refreshing a working path returns false, though
// its round-trip time and seen_at still change in memory.
bool record_h3_success(PathMemory& memory, const std::string& key, std::uint32_t rtt_ms, std::uint64_t now) {
  auto it = memory.paths.find(key);
  // Must be worked out before the assignment below, which overwrites the entry that `it` points
  // to.
  const bool must_save = it == memory.paths.end() || it->second.verdict == PathVerdict::broken;
  memory.paths[key] = PathEntry{.verdict = PathVerdict::works, .rtt_ms = rtt_ms, .failures = 0, .retry_at = 0, .seen_at = now};
  prune_path_memory(memory.paths);
  return must_save;
}

void record_h3_failure(PathMemory& memory, const std::string& key, std::uint64_t now) {
  auto it = memory.paths.find(key);
  // Counts only failures in a row, as a working entry starts again from 0. A first failure at 1000
  // sets retry_at to 1300; a second at 1300 finds one earlier failure and sets 1900.
  const std::uint32_t earlier =
      it != memory.paths.end() && it->second.verdict == PathVerdict::broken ? it->second.failures : 0;
  memory.paths[key] = PathEntry{.verdict = PathVerdict::broken,
                                .rtt_ms = 0,
                                .failures = earlier + 1,
                                .retry_at = now + h3_backoff_seconds(earlier),
                                .seen_at = now};
  prune_path_memory(memory.paths);
}

std::uint64_t h3_connect_budget_ms(const PathEntry* entry, std::uint64_t default_budget_ms) {
  if (entry == nullptr || entry->verdict != PathVerdict::works) return default_budget_ms;
  const std::uint64_t wanted = 3 * std::uint64_t{entry->rtt_ms} + 100;
  // With a default of 300 ms, a round trip of 50 ms wants 250 and gets 300, 200 ms gets 700, and
  // 600 ms wants 1900 and gets 1500. The inner max keeps the upper bound from falling below the
  // lower one, which std::clamp requires; a default above 1500 is therefore returned unchanged.
  return std::clamp<std::uint64_t>(wanted, default_budget_ms, std::max<std::uint64_t>(default_budget_ms, 1500));
}

std::uint64_t unix_time_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 yields 0, where the cast alone would wrap to a huge time.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace venlox::core::net
