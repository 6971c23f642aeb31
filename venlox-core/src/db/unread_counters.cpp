#include "venlox/core/db/unread_counters.hpp"

#include <fmt/format.h>

namespace venlox::core::db {

namespace {

// Whether message row `r` (NEW, OLD or an alias) is unread for the owner. The same test as
// the statement that derives the counts, so a counter never drifts from it.
std::string unread(std::string_view r) {
  return fmt::format(
      "({r}.deleted_at IS NULL AND {r}.origin_source_id IS NULL AND {r}.undecryptable IS NULL"
      " AND EXISTS (SELECT 1 FROM unread_owner o WHERE o.user_id != {r}.sender_id)"
      " AND (NOT EXISTS (SELECT 1 FROM read_cursor c WHERE c.conversation_id = {r}.conversation_id)"
      "  OR EXISTS (SELECT 1 FROM read_cursor c WHERE c.conversation_id = {r}.conversation_id"
      "   AND ({r}.sent_at, {r}.id) > (c.last_read_at, c.last_read_message_id))))",
      fmt::arg("r", r));
}

std::string add_one(std::string_view r) {
  return fmt::format(
      "INSERT INTO unread_counter (conversation_id, count) SELECT {r}.conversation_id, 1 WHERE {when}"
      " ON CONFLICT (conversation_id) DO UPDATE SET count = count + 1;",
      fmt::arg("r", r), fmt::arg("when", unread(r)));
}

std::string take_one(std::string_view r) {
  return fmt::format("UPDATE unread_counter SET count = count - 1 WHERE conversation_id = {r}.conversation_id AND {when};",
                     fmt::arg("r", r), fmt::arg("when", unread(r)));
}

// Counts a conversation afresh for its cursor's new place (`after` limits the messages to
// those past it; empty when the cursor is gone): the range after a cursor is read through
// the (conversation_id, sent_at, id, ...) index.
std::string recount(std::string_view conversation, std::string_view after) {
  return fmt::format(
      "INSERT INTO unread_counter (conversation_id, count)"
      " SELECT {c}, (SELECT COUNT(*) FROM message m WHERE m.conversation_id = {c}{after}"
      "  AND m.sender_id != o.user_id AND m.deleted_at IS NULL AND m.origin_source_id IS NULL"
      "  AND m.undecryptable IS NULL)"
      " FROM unread_owner o WHERE true"
      " ON CONFLICT (conversation_id) DO UPDATE SET count = excluded.count;",
      fmt::arg("c", conversation), fmt::arg("after", after));
}

std::string build_schema() {
  constexpr std::string_view kPastNewCursor = " AND (m.sent_at, m.id) > (NEW.last_read_at, NEW.last_read_message_id)";
  return fmt::format(
      R"SQL(
CREATE TABLE IF NOT EXISTS unread_owner (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  user_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS unread_counter (
  conversation_id TEXT PRIMARY KEY,
  count INTEGER NOT NULL
) WITHOUT ROWID;

DROP TRIGGER IF EXISTS message_unread_ai;
DROP TRIGGER IF EXISTS message_unread_ad;
DROP TRIGGER IF EXISTS message_unread_au;
DROP TRIGGER IF EXISTS read_cursor_unread_ai;
DROP TRIGGER IF EXISTS read_cursor_unread_au;
DROP TRIGGER IF EXISTS read_cursor_unread_ad;

CREATE TRIGGER message_unread_ai AFTER INSERT ON message
BEGIN {add_new} END;
CREATE TRIGGER message_unread_ad AFTER DELETE ON message
BEGIN {take_old} END;
CREATE TRIGGER message_unread_au
AFTER UPDATE OF id, conversation_id, sender_id, sent_at, deleted_at, origin_source_id, undecryptable ON message
BEGIN {take_old} {add_new} END;

CREATE TRIGGER read_cursor_unread_ai AFTER INSERT ON read_cursor
BEGIN {recount_new} END;
CREATE TRIGGER read_cursor_unread_au AFTER UPDATE ON read_cursor
BEGIN {recount_new} END;
CREATE TRIGGER read_cursor_unread_ad AFTER DELETE ON read_cursor
BEGIN {recount_old} END;
)SQL",
      fmt::arg("add_new", add_one("NEW")), fmt::arg("take_old", take_one("OLD")),
      fmt::arg("recount_new", recount("NEW.conversation_id", kPastNewCursor)),
      fmt::arg("recount_old", recount("OLD.conversation_id", "")));
}

}  // namespace

const std::string& unread_counter_schema() {
  static const std::string schema = build_schema();
  return schema;
}

}  // namespace venlox::core::db
