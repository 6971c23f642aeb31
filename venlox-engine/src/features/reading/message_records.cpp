/*
 * Turns stored message rows into rows ready to show. Edits still waiting in outbox_edit are laid
 * over the rows under the database mutex; the senders' names are then resolved with the mutex
 * released. Rows are changed in place, so their number and order stay as given.
 */
#include "venlox/engine/reading/message_records.hpp"

#include <map>

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

struct PendingEdit {
  std::string content;
  std::string send_state;
  std::string created_at;
  std::optional<std::string> link_preview;
};

// Loads the whole outbox_edit table into a map keyed by the edited message, so the overlay needs
// one query however many records it has. If a target occurs twice, the row read last wins.
core::CoreResult<std::map<std::string, PendingEdit>> pending_edits(core::db::Connection& db) {
  std::map<std::string, PendingEdit> edits;
  auto stmt = db.prepare("SELECT target_message_id, content, send_state, created_at, link_preview FROM outbox_edit");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return edits;
    auto target = stmt->text(0);
    if (!target) return std::unexpected(target.error());
    PendingEdit edit;
    auto content = stmt->text(1);
    auto state = stmt->text(2);
    auto created_at = stmt->text(3);
    auto preview = stmt->optional_text(4);
    if (!content) return std::unexpected(content.error());
    if (!state) return std::unexpected(state.error());
    if (!created_at) return std::unexpected(created_at.error());
    if (!preview) return std::unexpected(preview.error());
    edits[std::move(*target)] =
        PendingEdit{std::move(*content), std::move(*state), std::move(*created_at), std::move(*preview)};
  }
}

}  // namespace

core::CoreError not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

core::CoreResult<void> overlay_pending_edits(core::db::Connection& db, std::vector<core::db::MessageRecord>& records) {
  if (records.empty()) return {};
  auto edits = pending_edits(db);
  if (!edits) return std::unexpected(edits.error());
  for (auto& record : records) {
    // Without this skip, a waiting edit would put text back into a deleted message or one that
    // could not be decrypted.
    if (record.deleted_at || record.undecryptable) continue;
    auto found = edits->find(record.id);
    if (found == edits->end()) continue;
    const PendingEdit& edit = found->second;
    record.content = edit.content;
    record.edited_at = edit.created_at;
    record.edit_state = edit.send_state;
    // The preview is derived again from the edited text. An edit without one clears the record's
    // preview, so none is left over from the replaced text.
    record.link_preview =
        edit.link_preview ? core::db::link_preview_for_message(*edit.link_preview, edit.content) : std::nullopt;
  }
  return {};
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> finish_message_records(
    std::shared_ptr<core::AppState> state, std::vector<core::db::MessageRecord> records,
    std::chrono::milliseconds name_limit) {
  // An empty list succeeds here without the mutex, and so even when there is no connection.
  if (records.empty()) co_return records;
  {
    // Held for the overlay only; resolving names below can take time, bounded by name_limit, and
    // must not keep other database users waiting.
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(not_signed_in());
    if (auto laid = overlay_pending_edits(*state->db()->connection, records); !laid)
      co_return std::unexpected(laid.error());
  }
  std::vector<std::string> senders;
  senders.reserve(records.size());
  for (const auto& record : records) senders.push_back(record.sender_id);
  auto names_call = resolve_sender_names(state, std::move(senders), name_limit);
  auto names = co_await std::move(names_call);
  for (auto& record : records) {
    auto found = names.find(record.sender_id);
    // A sender whose name was not resolved keeps whatever name the record already carries.
    if (found == names.end()) continue;
    record.sender_username = found->second.username;
    record.sender_display_name = found->second.preferred_name;
  }
  co_return records;
}

}  // namespace venlox::engine::reading
