/*
 * Turns message rows into full records and gathers them by page, thread, conversation or id. One
 * column list feeds both the SELECT text and the row reader, which keeps the two aligned. Each
 * record goes through a single conversion that applies the rules for deletion, previews and
 * origins. Paging works from a (sent_at, id) position, which can be looked up from a message id.
 */
#include "venlox/engine/stores/message_store/message_records.hpp"

#include <span>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;
using Records = std::vector<db::MessageRecord>;

namespace {

// An origin of exactly 2048 bytes is still accepted; a longer one is left out of the record
// without an error.
constexpr std::size_t kMaxOriginBytes = 2048;

// The text of an optional column, or its read error.
template <class Into>
CoreResult<void> take(CoreResult<Into> read, Into& into) {
  // On failure the target keeps the value it had.
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}

// A failed prepare is reported, whereas a failed step ends the loop with the records read so far,
// and a row that cannot be converted is left out. The result can therefore be shorter than the set
// of matching rows.
CoreResult<Records> read_records(db::Connection& conn, std::string_view sql, std::span<const db::SqlValue> params) {
  auto stmt = conn.prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  Records records;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return records;
    if (auto record = message_record_from(*stmt)) records.push_back(std::move(*record));
  }
}

// The conditions land directly behind the conversation test, so they have to begin with AND or
// ORDER BY and number their own parameters from ?2.
std::string conversation_select(std::string_view conditions) {
  return fmt::format("SELECT {} FROM message WHERE conversation_id = ?1 {}", message_record_columns().select_list(),
                     conditions);
}

// The limit is ?2 for the newest page but ?4 for the others, where ?2 and ?3 hold the position. Id
// breaks ties in sent_at: from (T5, "B"), before takes (T5, "A"), at_or_before takes "B" as well,
// and after takes (T5, "C"). The after page sorts ascending so that LIMIT keeps the rows nearest
// the position, and so it arrives oldest first while the others arrive newest first.
std::string_view page_conditions(PageSide side) {
  switch (side) {
    case PageSide::newest: return "ORDER BY sent_at DESC, id DESC LIMIT ?2";
    case PageSide::before:
      return "AND (sent_at < ?2 OR (sent_at = ?2 AND id < ?3)) ORDER BY sent_at DESC, id DESC LIMIT ?4";
    case PageSide::at_or_before:
      return "AND (sent_at < ?2 OR (sent_at = ?2 AND id <= ?3)) ORDER BY sent_at DESC, id DESC LIMIT ?4";
    case PageSide::after:
      return "AND (sent_at > ?2 OR (sent_at = ?2 AND id > ?3)) ORDER BY sent_at ASC, id ASC LIMIT ?4";
  }
  return {};
}

}  // namespace

// Columns are looked up by enumerator, so their order is free, but each one that
// message_record_from reads has to be listed.
const MessageColumns& message_record_columns() {
  using enum MessageColumn;
  static const MessageColumns columns{id,         conversation_id, sender_id,  ciphertext,   content,
                                      reply_to_id, sent_at,        edited_at,  deleted_at,   thread_id,
                                      undecryptable, send_state,   link_preview, forward_origin, sent_at_source};
  return columns;
}

CoreResult<db::MessageRecord> message_record_from(const db::Statement& statement) {
  using enum MessageColumn;
  const MessageColumnRow row{statement, message_record_columns()};
  db::MessageRecord m;
  std::vector<std::uint8_t> sealed;
  std::optional<std::string> time_source;
  std::optional<std::string> placeholder;
  std::optional<std::string> preview;
  // All these reads run while the list is being built; the loop then returns the first error in
  // list order.
  for (auto read : {take(row.bytes(ciphertext), sealed), take(row.optional_text(content), m.content),
                    take(row.optional_text(deleted_at), m.deleted_at), take(row.text(id), m.id),
                    take(row.text(conversation_id), m.conversation_id), take(row.text(sender_id), m.sender_id),
                    take(row.optional_text(reply_to_id), m.reply_to_id), take(row.optional_text(thread_id), m.thread_id),
                    take(row.text(sent_at), m.sent_at), take(row.optional_text(sent_at_source), time_source),
                    take(row.optional_text(edited_at), m.edited_at), take(row.optional_text(undecryptable), placeholder),
                    take(row.optional_text(send_state), m.send_state), take(row.optional_text(link_preview), preview)}) {
    if (!read) return std::unexpected(read.error());
  }
  // Has to come before the preview and origin steps. Both require content, so clearing it for a
  // deleted message withholds them too.
  if (m.deleted_at) m.content.reset();
  // Bytes 0x01 0x20 become "mls:0120", and an empty ciphertext becomes the bare prefix.
  m.ciphertext = "mls:" + api::hex_encode(sealed);
  m.sent_at_from_service = time_source == db::kSentAtFromService;
  m.undecryptable = placeholder.has_value();
  if (m.content && preview) m.link_preview = db::link_preview_for_message(*preview, *m.content);
  if (m.content) {
    std::optional<std::string> origin;
    if (auto read = take(row.optional_text(forward_origin), origin); !read) return std::unexpected(read.error());
    // Text that is too long, does not parse or has a root other than an object is not put into
    // origin_json, and the record is returned all the same.
    if (origin && origin->size() <= kMaxOriginBytes) {
      auto doc = api::parse_json(*origin);
      if (doc && api::JsonReader(*doc).root().value().kind() == api::JsonKind::object) m.origin_json = std::move(*origin);
    }
  }
  return m;
}

CoreResult<Records> conversation_records(db::Connection& conn, std::string_view conversation_id, PageSide side,
                                         const std::optional<RowPosition>& from, std::int64_t limit) {
  // Without a position there is nothing to compare against, so any side falls back to the newest
  // page. The two branches bind two and four values, matching the numbering in page_conditions.
  if (side == PageSide::newest || !from) {
    const db::SqlValue params[] = {conversation_id, limit};
    return read_records(conn, conversation_select(page_conditions(PageSide::newest)), params);
  }
  const db::SqlValue params[] = {conversation_id, std::string_view(from->sent_at), std::string_view(from->id), limit};
  return read_records(conn, conversation_select(page_conditions(side)), params);
}

// An id from another conversation yields an empty result. Passed on to conversation_records, that
// selects the newest page.
CoreResult<std::optional<RowPosition>> position_in_conversation(db::Connection& conn, std::string_view id,
                                                                std::string_view conversation_id) {
  auto target = conn.prepare("SELECT sent_at, id FROM message WHERE id = ?1 AND conversation_id = ?2",
                             {id, conversation_id});
  if (!target) return std::unexpected(target.error());
  auto found = target->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RowPosition>{};
  auto sent_at = target->text(0);
  if (!sent_at) return std::unexpected(sent_at.error());
  auto row_id = target->text(1);
  if (!row_id) return std::unexpected(row_id.error());
  return std::optional<RowPosition>(RowPosition{std::move(*sent_at), std::move(*row_id)});
}

// Oldest reply first. Deleted replies are included, with their content cleared by the conversion.
CoreResult<Records> thread_records(db::Connection& conn, std::string_view thread_id, std::string_view conversation_id) {
  const db::SqlValue params[] = {thread_id, conversation_id};
  return read_records(conn,
                      fmt::format("SELECT {}\n             FROM message\n             WHERE thread_id = ?1 "
                                  "AND conversation_id = ?2\n             ORDER BY sent_at ASC, id ASC",
                                  message_record_columns().select_list()),
                      params);
}

// Records follow the order of the given ids, but a conversation that yields no record is skipped,
// so positions need not line up with the input. A deleted message can be the last one.
CoreResult<Records> last_records(db::Connection& conn, const std::vector<std::string>& conversation_ids) {
  const std::string sql = fmt::format(
      "SELECT {}\n     FROM message\n     WHERE conversation_id = ?1\n     ORDER BY sent_at DESC, id DESC\n     LIMIT 1",
      message_record_columns().select_list());
  Records out;
  for (const auto& id : conversation_ids) {
    auto stmt = conn.prepare(sql, {std::string_view(id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row || !*row) continue;
    if (auto record = message_record_from(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

// Unlike in last_records, a step error ends the call here. Unknown ids are skipped, and an id
// listed twice is looked up twice.
CoreResult<Records> records_by_id(db::Connection& conn, const std::vector<std::string>& ids) {
  const std::string sql = fmt::format("SELECT {} FROM message WHERE id = ?1", message_record_columns().select_list());
  Records out;
  for (const auto& id : ids) {
    auto stmt = conn.prepare(sql, {std::string_view(id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    if (auto record = message_record_from(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

// Deleted replies neither count nor set last_reply_at: a thread with three replies, one of them
// deleted, reports 2, and a thread with only deleted replies is absent. The query sets no order
// for the threads.
CoreResult<std::vector<ThreadReplies>> thread_replies(db::Connection& conn, std::string_view conversation_id) {
  auto stmt = conn.prepare(
      "SELECT thread_id, COUNT(*) AS reply_count, MAX(sent_at) AS last_reply_at\n"
      "     FROM message\n"
      "     WHERE conversation_id = ?1\n"
      "       AND thread_id IS NOT NULL\n"
      "       AND deleted_at IS NULL\n"
      "     GROUP BY thread_id",
      {conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ThreadReplies> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return out;
    auto id = stmt->text(0);
    auto count = stmt->integer(1);
    auto last = stmt->optional_text(2);
    if (!id || !count || !last) continue;
    out.push_back(ThreadReplies{std::move(*id), *count, std::move(*last)});
  }
}

}  // namespace venlox::engine::message_store
