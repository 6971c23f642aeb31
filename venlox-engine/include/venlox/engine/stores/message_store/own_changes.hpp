#pragma once
// The statements of this device's own changes to its messages: an edit of a sent or an
// unsent message, a delete by its sender or by an admin, and what each reads first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// Who wrote the row and where it is; none when no row has the id.
struct MessagePlace {
  std::string sender_id;
  std::string conversation_id;
};
core::CoreResult<std::optional<MessagePlace>> read_message_place(core::db::Connection& db, std::string_view id);

// The row's content and link preview (of this sender's row only, when one is given); none
// when there is no such row.
struct ContentAndPreview {
  std::optional<std::string> content;
  std::optional<std::string> link_preview;
};
core::CoreResult<std::optional<ContentAndPreview>> read_content_and_preview(core::db::Connection& db,
                                                                            std::string_view id,
                                                                            std::optional<std::string_view> sender_id);
// The row's content; none when there is no row or it holds none.
core::CoreResult<std::optional<std::string>> read_content(core::db::Connection& db, std::string_view id);

// True when the row is deleted or gone.
core::CoreResult<bool> message_gone(core::db::Connection& db, std::string_view id);

// The sender's own delete: its content goes, its unsent state stays for the outbox to
// settle. Only a row of this sender not deleted yet changes; the number of rows changed.
core::CoreResult<std::int64_t> tombstone_own_message(core::db::Connection& db, std::string_view id,
                                                     std::string_view sender_id, std::string_view deleted_at);

// What an edit checks of its target before it is made.
struct EditTarget {
  std::string conversation_id;
  std::string sender_id;
  std::optional<std::string> deleted_at;
  std::optional<std::string> send_state;
  bool unsealed = false;  // no ciphertext yet
  std::optional<std::string> content;
};
core::CoreResult<std::optional<EditTarget>> read_edit_target(core::db::Connection& db, std::string_view id);
// The edit of this sender's unsent row while it is not sealed: content and preview
// replaced in place. The number of rows changed.
core::CoreResult<std::int64_t> edit_unsealed_message(core::db::Connection& db, std::string_view id,
                                                     std::string_view sender_id, std::string_view content,
                                                     std::optional<std::string_view> link_preview);
// A sent edit of this sender's row, once the delivery service took it, while the row is not
// deleted. The number of rows changed.
core::CoreResult<std::int64_t> apply_own_edit(core::db::Connection& db, std::string_view id,
                                              std::string_view sender_id, std::string_view content,
                                              std::string_view edited_at,
                                              std::optional<std::string_view> link_preview);

// The user's sent, undeleted rows after `after_rowid` whose content may name attachments,
// at most `limit`, by rowid; a row whose id or content does not read keeps its place with
// neither.
struct AttachmentCandidate {
  std::int64_t rowid = 0;
  std::string id;
  std::string content;
};
core::CoreResult<std::vector<AttachmentCandidate>> attachment_candidates(core::db::Connection& db,
                                                                         std::string_view user_id,
                                                                         std::int64_t after_rowid, std::int64_t limit);

}  // namespace venlox::engine::message_store
