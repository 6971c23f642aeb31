#include "venlox/engine/stores/message_changes.hpp"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"

namespace venlox::engine::stores::pending_change {

namespace {

struct ParkedChange {
  std::string kind;
  std::optional<std::string> actor_id;
  std::optional<std::string> content;
  std::string recorded_at;
};

// SQLite's "YYYY-MM-DD HH:MM:SS" as RFC 3339; other text unchanged.
std::string recorded_at_text(const std::string& recorded) {
  std::istringstream in(recorded);
  std::tm fields{};
  in >> std::get_time(&fields, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return recorded;
  const std::time_t seconds = ::timegm(&fields);
  return mls::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(seconds)));
}

}  // namespace

core::CoreResult<Applied> apply(core::db::Connection& db, std::string_view target_id, std::string_view conversation_id) {
  // The parked changes first: most messages have none, and then the row is not read at all
  // (an ingest applies this to every message it stores).
  std::vector<ParkedChange> changes;
  {
    auto read = db.prepare(
        "SELECT kind, actor_id, content, recorded_at FROM pending_message_change\n"
        "         WHERE target_id = ?1 AND conversation_id = ?2\n"
        "         ORDER BY seq DESC, envelope_id DESC",
        {target_id, conversation_id});
    if (!read) return std::unexpected(read.error());
    for (;;) {
      auto row = read->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto kind = read->text(0);
      auto actor = read->optional_text(1);
      auto content = read->optional_text(2);
      auto recorded = read->text(3);
      if (!kind) return std::unexpected(kind.error());
      if (!actor) return std::unexpected(actor.error());
      if (!content) return std::unexpected(content.error());
      if (!recorded) return std::unexpected(recorded.error());
      changes.push_back({std::move(*kind), std::move(*actor), std::move(*content), std::move(*recorded)});
    }
  }
  if (changes.empty()) return Applied::none;
  auto target = message_store::read_change_target(db, target_id, conversation_id);
  if (!target) return std::unexpected(target.error());
  if (!*target || (*target)->placeholder) return Applied::none;
  const std::string& sender = (*target)->sender_id;
  const bool deleted = (*target)->deleted;

  Applied result = Applied::none;
  bool deletes = false;
  for (const auto& c : changes) {
    if (c.kind == "tombstone" || (c.kind == "redact" && c.actor_id == sender)) deletes = true;
  }
  if (deletes) {
    if (!deleted) {
      const std::string now = mls::to_rfc3339(std::chrono::system_clock::now());
      auto done = message_store::tombstone_message(db, target_id, now, std::nullopt);
      if (!done) return std::unexpected(done.error());
    }
    result = Applied::deleted;
  } else {
    for (const auto& c : changes) {
      if (c.kind != "edit" || c.actor_id != sender || !c.content) continue;
      const std::string edited_at = recorded_at_text(c.recorded_at);
      auto done = message_store::apply_received_edit(db, target_id, *c.content, edited_at, std::nullopt, std::nullopt);
      if (!done) return std::unexpected(done.error());
      if (*done > 0) result = Applied::edited;
      break;
    }
  }
  auto cleared = db.execute("DELETE FROM pending_message_change WHERE target_id = ?1 AND conversation_id = ?2",
                            {target_id, conversation_id});
  if (!cleared) return std::unexpected(cleared.error());
  return result;
}

}  // namespace venlox::engine::stores::pending_change
