#pragma once
// The outbox's statements on the message table: an unsent message is a message row with a
// send state and, until it is sealed, no ciphertext. The staged attachment bytes and the
// leases are the outbox store's (venlox/engine/stores/outbox_rows.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// A new unsent row as the enqueue stores it: 'pending', no ciphertext yet.
struct NewUnsentRow {
  std::string_view id;
  std::string_view conversation_id;
  std::string_view sender_id;
  std::string_view content;
  std::string_view sent_at;
  std::optional<std::string_view> reply_to_id;
  std::optional<std::string_view> thread_id;
  std::optional<std::string_view> link_preview;
  std::optional<std::string_view> forward_origin;
  std::optional<std::string_view> origin_source_id;
};
core::CoreResult<void> insert_unsent_row(core::db::Connection& db, const NewUnsentRow& row);

// Only an unsent row changes; a delivered one (NULL state) is never touched.
core::CoreResult<void> set_send_state(core::db::Connection& db, std::string_view id, std::string_view state);

// 'pending' and 'failed' rows by (sent_at, id); never 'rejected' or delivered ones.
core::CoreResult<std::vector<std::string>> list_unsent_message_ids(core::db::Connection& db);

// The row's content and link preview as its uploads finished (the staged rows are the
// caller's, in the same savepoint).
core::CoreResult<void> set_uploaded_content(core::db::Connection& db, std::string_view id, std::string_view content);
core::CoreResult<void> set_uploaded_link_preview(core::db::Connection& db, std::string_view id,
                                                 std::string_view link_preview);
// The content of a row not sealed yet; the number of rows changed (0 once it is sealed).
core::CoreResult<std::int64_t> set_unsealed_content(core::db::Connection& db, std::string_view id,
                                                    std::string_view content);

// The send path's rows.
core::CoreResult<std::optional<std::pair<std::string, std::string>>> read_conversation_and_sent_at(
    core::db::Connection& db, std::string_view id);
core::CoreResult<std::vector<std::string>> list_pending_ahead(core::db::Connection& db,
                                                              std::string_view conversation_id,
                                                              std::string_view sent_at, std::string_view id);
core::CoreResult<std::pair<std::optional<std::string>, std::optional<std::string>>> read_link_preview_and_origin(
    core::db::Connection& db, std::string_view id);
// Whether the row has no ciphertext yet; a missing row is an error.
core::CoreResult<bool> is_row_unsent(core::db::Connection& db, std::string_view id);
// The unsent, unsealed rows behind a restamped row, in line order, with the times the
// restamp left them, all later than S and rising. A later restamp of one of them at the same
// `now`, before anything else writes the line, keeps its time and moves nothing: a run's
// first seals look their times up here instead of reading the line once per message. Empty
// when a stored time is not written as this client writes times (its text order may then
// differ from its time order, and only a restamp of its own says what it moves).
struct LineBehind {
  std::vector<std::pair<std::string, std::string>> rows;  // (id, sent_at)
};
// The row's sent_at becomes S, the later of its stored time and `now`, and every later
// unsent row of the conversation is moved so the line keeps its (sent_at, id) order.
// `behind`, when given, receives the line behind the row as it now stands.
core::CoreResult<std::string> restamp_unsent_line(core::db::Connection& db, std::string_view id,
                                                  std::string_view conversation_id, std::string_view stored_sent_at,
                                                  std::string_view now, LineBehind* behind = nullptr);
core::CoreResult<void> store_ciphertext(core::db::Connection& db, std::string_view id,
                                        std::span<const std::uint8_t> ciphertext,
                                        const std::optional<std::string>& sent_at);
// Marks the row delivered and returns its sent_at.
core::CoreResult<std::string> mark_row_sent(core::db::Connection& db, std::string_view id);
// Deletes the row while it is unsent; true when it went (its staged bytes are the caller's).
core::CoreResult<bool> delete_unsent_row(core::db::Connection& db, std::string_view id);

// What the recovery of an unsent message reads of its row: none when the row is gone or is
// delivered (no send state).
struct UnsentRowFacts {
  std::string conversation_id;
  std::string sender_id;
  bool sealed = false;  // its ciphertext is stored
};
core::CoreResult<std::optional<UnsentRowFacts>> read_unsent_row_facts(core::db::Connection& db, std::string_view id);

}  // namespace venlox::engine::message_store
