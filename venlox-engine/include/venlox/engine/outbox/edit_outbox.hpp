#pragma once
// The edits of this device's own sent messages that the delivery service has not confirmed
// yet, one row of `outbox_edit` per edited message. The message row keeps what every member
// holds until the edit is accepted; then one transaction writes the new text into it and
// removes the queued edit, so a process that dies in between never shows text nobody else
// has, and the next drain posts the same envelope again. Every change after a read names
// the target and the envelope id together, so work on an edit that a newer one replaced
// never touches the newer one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

struct QueuedEdit {
  std::string target_message_id;
  std::string envelope_id;
  std::string conversation_id;
  std::string sender_id;
  std::string content;
  std::optional<std::string> link_preview;
  friend bool operator==(const QueuedEdit&, const QueuedEdit&) = default;
};

core::CoreResult<std::optional<QueuedEdit>> load_queued_edit(core::db::Connection& db, std::string_view target);

// The queued edit and its staged preview thumbnail removed (the edited message is gone).
core::CoreResult<void> drop_queued_edit(core::db::Connection& db, std::string_view target);

// 'failed' or 'rejected'; no matching row is no error.
core::CoreResult<void> mark_queued_edit(core::db::Connection& db, std::string_view target, std::string_view envelope_id,
                                        std::string_view state);

// The edit carries a new envelope id and content from here on.
core::CoreResult<void> rekey_queued_edit(core::db::Connection& db, std::string_view target,
                                         std::string_view old_envelope_id, std::string_view new_envelope_id,
                                         std::string_view content);

// Stores the edit (replacing the target's queued one, which then becomes 'pending' again and
// moves last in the drain order) with its preview thumbnail staged, or none staged. An
// identical repeat of the queued edit keeps its envelope id; anything else takes a new one.
core::CoreResult<QueuedEdit> store_queued_edit(core::db::Connection& db, std::string_view conversation_id,
                                               std::string_view message_id, std::string_view sender_id,
                                               std::string_view content,
                                               const std::optional<outbox::LinkPreviewThumbnail>& thumbnail,
                                               const std::optional<std::string>& preview_json);

// What a delivered edit no longer refers to: the content hashes its old content named and
// the new one does not (sorted, once each), and the old preview image unless the new preview
// keeps an image of the same hash.
struct DeliveredEditReleases {
  std::vector<std::string> content_hashes;
  std::optional<core::db::PreviewImage> old_preview_image;
  friend bool operator==(const DeliveredEditReleases&, const DeliveredEditReleases&) = default;
};

// In one transaction: the queued edit (this envelope) removed and, when it was still there,
// the message row rewritten unless the row is deleted or another sender's. Nothing to release
// when no row changed.
core::CoreResult<DeliveredEditReleases> apply_delivered_edit(core::db::Connection& db, const QueuedEdit& edit,
                                                             std::string_view edited_at);

}  // namespace venlox::engine::outbox
