#pragma once
// The ingest's statements on the message table: the rows of opened messages, the
// placeholders of messages that did not open (kept, healed in place or bounded), and the
// edits and deletes other members sent. What the ingest keeps beside the rows (handled
// envelopes, parked changes, the reasons a message did not open) is the ingest store's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// A placeholder of a message that did not open; `sealed` empty when its bytes are not kept.
struct NewPlaceholder {
  std::string_view id;
  std::string_view conversation_id;
  std::string_view sender_id;
  std::string_view sent_at;
  std::string_view loss;  // the `undecryptable` column's text
  std::span<const std::uint8_t> sealed;
  std::optional<std::string_view> reply_to_id;
};
// Writes it unless a row of the id is held; the number of rows written (0 or 1). A row
// without a reply (a loss the ingest only learns of) is written with no reply column.
core::CoreResult<std::int64_t> insert_placeholder(core::db::Connection& db, const NewPlaceholder& placeholder);
// A placeholder an earlier build wrote without its bytes gains them (and its reply, when it
// had none); any other row of the id is left alone. The number of rows changed.
core::CoreResult<std::int64_t> fill_placeholder_bytes(core::db::Connection& db, const NewPlaceholder& placeholder);
// The placeholder's sealed bytes are dropped (they will never open).
core::CoreResult<void> drop_placeholder_bytes(core::db::Connection& db, std::string_view id);
// The conversation's placeholders past the newest `kept` go; their ids.
core::CoreResult<std::vector<std::string>> delete_placeholders_past(core::db::Connection& db,
                                                                    std::string_view conversation_id,
                                                                    std::int64_t kept);
// The conversation's placeholder of this id goes (its message turned out to be no chat
// message); the number of rows deleted.
core::CoreResult<std::int64_t> delete_placeholder(core::db::Connection& db, std::string_view id,
                                                  std::string_view conversation_id);
// Whether the conversation holds a placeholder of this id.
core::CoreResult<bool> placeholder_held(core::db::Connection& db, std::string_view id,
                                        std::string_view conversation_id);

// A placeholder whose bytes are kept, with where its last try stood, in (sent_at, id) order.
struct KeptPlaceholderRow {
  std::string id;
  std::string sender_id;
  std::string sent_at;
  std::optional<std::string> reply_to_id;
  std::vector<std::uint8_t> sealed;
  std::optional<std::int64_t> group_generation;
  std::optional<std::int64_t> group_epoch;
};
// Rows that do not read are left out; a step that fails ends the list.
core::CoreResult<std::vector<KeptPlaceholderRow>> kept_placeholders(core::db::Connection& db,
                                                                    std::string_view conversation_id);

// An opened chat message as the ingest stores it.
struct OpenedMessageRow {
  std::string_view id;
  std::string_view conversation_id;
  std::string_view sender_id;
  std::span<const std::uint8_t> ciphertext;
  std::string_view content;
  std::optional<std::string_view> reply_to_id;
  std::optional<std::string_view> thread_id;
  std::string_view sent_at;
  std::optional<std::string_view> link_preview;
  std::optional<std::string_view> forward_origin;
  std::optional<std::string_view> origin_source_id;
  bool sent_at_from_service = false;
};
// Stores the row, or heals this conversation's placeholder of the id in place (a deleted
// one keeps no content, preview or origin). None when nothing was stored (the id is held by
// a readable row or another conversation's); else whether the stored row is deleted.
core::CoreResult<std::optional<bool>> store_opened_message(core::db::Connection& db, const OpenedMessageRow& row);

// The newest undeleted row of the conversation (and sender, when one is given) that carries
// the source id an imported message's origin names.
core::CoreResult<std::optional<std::string>> row_of_origin_source(core::db::Connection& db,
                                                                  std::string_view conversation_id,
                                                                  std::string_view source_id,
                                                                  std::optional<std::string_view> sender_id);

// What a change parked for a message needs of its row: none when the conversation holds
// no such row.
struct ChangeTarget {
  std::string sender_id;
  bool deleted = false;
  bool placeholder = false;
};
core::CoreResult<std::optional<ChangeTarget>> read_change_target(core::db::Connection& db, std::string_view id,
                                                                 std::string_view conversation_id);

// A delete by its sender or an admin: the row keeps its place and times, never its content,
// and is no longer unsent. Only a row not deleted yet changes, and only in the conversation
// given (any conversation when none is); the number of rows changed.
core::CoreResult<std::int64_t> tombstone_message(core::db::Connection& db, std::string_view id,
                                                 std::string_view deleted_at,
                                                 std::optional<std::string_view> conversation_id);
// An edit another member sent, while the row is not deleted; a preview that did not come
// with it is cleared. Only in the conversation given (any when none is); rows changed.
core::CoreResult<std::int64_t> apply_received_edit(core::db::Connection& db, std::string_view id,
                                                   std::string_view content, std::string_view edited_at,
                                                   std::optional<std::string_view> link_preview,
                                                   std::optional<std::string_view> conversation_id);

}  // namespace venlox::engine::message_store
