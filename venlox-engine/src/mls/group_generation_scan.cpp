#include "venlox/engine/mls/group_generation_scan.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <grovekit/stored_json.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {

namespace {

// A group's id appears in its library rows' keys as the list of its bytes in decimal,
// e.g. {"value":{"vec":[99,49]}} for "c1". The text up to the conversation id's last byte
// is shared by all of the conversation's generations ("c1", "c1#g2", ...).
std::string key_text_opening(std::string_view conversation_id) {
  const std::string whole = grovekit::group_key_text(crypto::as_bytes(conversation_id));
  const std::string longer = grovekit::group_key_text(crypto::as_bytes(std::string(conversation_id) + "#"));
  const auto common = std::mismatch(whole.begin(), whole.end(), longer.begin(), longer.end());
  return std::string(whole.begin(), common.first);
}

// The bytes listed after the opening, up to the list's closing bracket; none when the
// text does not read as such a list.
std::optional<std::string> listed_tail(std::string_view text) {
  std::string tail;
  while (!text.empty() && text.front() == ',') {
    text.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || value > 0xff) return std::nullopt;
    tail.push_back(static_cast<char>(value));
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  if (text.empty() || text.front() != ']') return std::nullopt;
  return tail;
}

// The generation whose group id is the conversation id followed by `tail`: 0 for the bare
// id, g for "#g<g>" written as the group id writes it; none for another conversation.
std::optional<std::int64_t> generation_of_tail(std::string_view conversation_id, std::string_view tail) {
  if (tail.empty()) return 0;
  if (!tail.starts_with("#g")) return std::nullopt;
  std::int64_t generation = 0;
  const std::string_view digits = tail.substr(2);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
  if (ec != std::errc() || end != digits.data() + digits.size() || generation <= 0) return std::nullopt;
  if (mls_group_id(conversation_id, generation) != std::string(conversation_id) + std::string(tail)) return std::nullopt;
  return generation;
}

// The generations in [lo, hi] for which this device keeps any library row of the
// conversation's group, ascending: only these can fail to load, so a range named by the
// service costs what is stored, never what the range spans. A failed read is logged and
// scans nothing, as a build without rows would.
std::vector<std::int64_t> stored_generations(core::db::Connection& db, std::string_view conversation_id,
                                             std::int64_t lo, std::int64_t hi) {
  std::vector<std::int64_t> found;
  const std::string opening = key_text_opening(conversation_id);
  auto stmt = db.prepare("SELECT key FROM mls_kv WHERE scope = ?1 AND typeof(key) = 'blob' AND instr(key, ?2) > 0",
                         {core::db::Blob{}, core::db::Blob{crypto::as_bytes(opening)}});
  if (!stmt) {
    core::diag_logf("[mls] stored generations of {}: {}", conversation_id, stmt.error().display());
    return found;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) {
      core::diag_logf("[mls] stored generations of {}: {}", conversation_id, row.error().display());
      break;
    }
    if (!*row) break;
    auto key = stmt->bytes(0);
    if (!key) continue;
    const std::string_view text(reinterpret_cast<const char*>(key->data()), key->size());
    const auto at = text.find(opening);
    if (at == std::string_view::npos) continue;
    auto tail = listed_tail(text.substr(at + opening.size()));
    if (!tail) continue;
    auto generation = generation_of_tail(conversation_id, *tail);
    if (generation && *generation >= lo && *generation <= hi) found.push_back(*generation);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace

std::optional<GenerationUnreadable> find_mls_group_generation(core::db::Connection& db,
                                                              std::string_view conversation_id,
                                                              std::int64_t generation) {
  const std::int64_t stored = load_mls_generation(db, conversation_id);
  const std::int64_t lo = std::min(generation, stored);
  const std::int64_t hi = std::max(generation, stored);
  for (std::int64_t g : stored_generations(db, conversation_id, lo, hi)) {
    LoadOutcome loaded = load_mls_group(db, conversation_id, g);
    if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
      return GenerationUnreadable{g, std::move(unreadable->error)};
    }
  }
  return std::nullopt;
}

}  // namespace venlox::engine::mls
