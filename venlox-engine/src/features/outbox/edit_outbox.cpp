/*
 * Keeps at most one queued edit per message in outbox_edit and turns it into a real message change
 * once delivered. store_queued_edit writes or replaces the row, load_queued_edit reads it back,
 * and mark, rekey and apply then act on it by target message and envelope id together. That pair
 * is what ties a late result to the exact edit it belongs to: if the row has since been given
 * another envelope id, the statement matches nothing. Errors travel back as unexpected values, and
 * the functions that write in several steps group them in a savepoint.
 */
#include "venlox/engine/outbox/edit_outbox.hpp"

#include <algorithm>
#include <set>

#include "venlox/api/ulid.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/stores/message_store/own_changes.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace {

using core::CoreError;
using core::CoreResult;
using core::db::SqlValue;

std::optional<core::db::LinkPreview> parsed_preview(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return core::db::parse_link_preview(*json);
}

}  // namespace

// Three outcomes are kept apart: an error when the statement fails, an empty optional when no edit
// is queued for the target, and a filled QueuedEdit otherwise.
CoreResult<std::optional<QueuedEdit>> load_queued_edit(core::db::Connection& db, std::string_view target) {
  auto statement = db.prepare(
      "SELECT target_message_id, envelope_id, conversation_id, sender_id, content, send_state, link_preview\n"
      "             FROM outbox_edit WHERE target_message_id = ?1",
      {target});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<QueuedEdit>{};
  QueuedEdit edit;
  // The pointers stand in the order of the first five selected columns, so a change to the SELECT
  // list has to be repeated here or texts land in the wrong fields.
  std::string* texts[] = {&edit.target_message_id, &edit.envelope_id, &edit.conversation_id, &edit.sender_id,
                          &edit.content};
  for (int i = 0; i < 5; ++i) {
    auto value = statement->text(i);
    if (!value) return std::unexpected(std::move(value.error()));
    *texts[i] = std::move(*value);
  }
  // The index jumps from 4 to 6 because send_state sits in column 5. The preview is read as
  // optional text since the column may be NULL, which means the edit has no preview.
  auto preview = statement->optional_text(6);
  if (!preview) return std::unexpected(std::move(preview.error()));
  edit.link_preview = std::move(*preview);
  return edit;
}

// Also clears the staged preview thumbnail, which is stored apart from the row; passing nullopt
// replaces it with nothing. Dropping a target that has no queued edit is not an error.
CoreResult<void> drop_queued_edit(core::db::Connection& db, std::string_view target) {
  if (auto removed = db.execute("DELETE FROM outbox_edit WHERE target_message_id = ?1", {target}); !removed)
    return std::unexpected(std::move(removed.error()));
  return outbox::replace_link_preview_thumbnail(db, target, std::nullopt);
}

// Succeeds even when no row matches. If the row now carries envelope E2, a call that still names
// E1 changes nothing, so the outcome of an older send cannot overwrite the state of a newer edit.
CoreResult<void> mark_queued_edit(core::db::Connection& db, std::string_view target, std::string_view envelope_id,
                                  std::string_view state) {
  auto marked = db.execute("UPDATE outbox_edit SET send_state = ?1 WHERE target_message_id = ?2 AND envelope_id = ?3",
                           {state, target, envelope_id});
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

// Swaps envelope id and content in a single statement, so no reader finds the new id with the old
// content. The old id is part of the condition: a row that was replaced in the meantime stays as
// it is, and the call still reports success. State, preview and creation time are left alone.
CoreResult<void> rekey_queued_edit(core::db::Connection& db, std::string_view target, std::string_view old_envelope_id,
                                   std::string_view new_envelope_id, std::string_view content) {
  auto rekeyed = db.execute(
      "UPDATE outbox_edit SET envelope_id = ?1, content = ?2\n         WHERE target_message_id = ?3 AND envelope_id = ?4",
      {new_envelope_id, content, target, old_envelope_id});
  if (!rekeyed) return std::unexpected(std::move(rekeyed.error()));
  return {};
}

CoreResult<QueuedEdit> store_queued_edit(core::db::Connection& db, std::string_view conversation_id,
                                         std::string_view message_id, std::string_view sender_id,
                                         std::string_view content,
                                         const std::optional<outbox::LinkPreviewThumbnail>& thumbnail,
                                         const std::optional<std::string>& preview_json) {
  auto queued = load_queued_edit(db, message_id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  std::string envelope_id;
  // Queuing the same content with the same preview again reuses the envelope id, so a repeat of an
  // unchanged edit goes out under the id it already had. If either differs, a fresh id is made:
  // with "hi" queued as E1, storing "hi" keeps E1, while storing "hi!" gets a new one.
  if (*queued && (*queued)->content == content && (*queued)->link_preview == preview_json) {
    envelope_id = (*queued)->envelope_id;
  } else {
    auto fresh = api::new_ulid();
    if (!fresh) return std::unexpected(CoreError::crypto("no random bytes for an envelope id"));
    envelope_id = std::move(*fresh);
  }
  // The row and its thumbnail are written under one savepoint, so a thumbnail that cannot be
  // stored does not leave a committed row without it.
  auto savepoint = core::db::Savepoint::begin(db, "store_queued_edit");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // The conflict branch lets a newer edit take the place of the queued one. It returns the state
  // to pending and restarts created_at, even when the envelope id was reused; conversation_id and
  // sender_id keep the values of the first insert.
  auto stored = db.execute(
      "INSERT INTO outbox_edit (target_message_id, envelope_id, conversation_id, sender_id, content, send_state, "
      "link_preview)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
      "         ON CONFLICT(target_message_id) DO UPDATE SET\n"
      "           envelope_id = excluded.envelope_id,\n"
      "           content = excluded.content,\n"
      "           send_state = excluded.send_state,\n"
      "           link_preview = excluded.link_preview,\n"
      "           created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
      {message_id, std::string_view(envelope_id), conversation_id, sender_id, content, std::string_view("pending"),
       optional_value(preview_json)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto staged = outbox::replace_link_preview_thumbnail(db, message_id, thumbnail); !staged)
    return std::unexpected(std::move(staged.error()));
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return QueuedEdit{.target_message_id = std::string(message_id),
                    .envelope_id = std::move(envelope_id),
                    .conversation_id = std::string(conversation_id),
                    .sender_id = std::string(sender_id),
                    .content = std::string(content),
                    .link_preview = preview_json};
}

// Returns the hashes and preview image that the message no longer refers to, so the caller can let
// go of them. Removing the queued row and changing the message share one savepoint, so neither is
// committed without the other.
CoreResult<DeliveredEditReleases> apply_delivered_edit(core::db::Connection& db, const QueuedEdit& edit,
                                                       std::string_view edited_at) {
  auto savepoint = core::db::Savepoint::begin(db, "apply_delivered_edit");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  DeliveredEditReleases releases;
  auto removed = db.execute("DELETE FROM outbox_edit WHERE target_message_id = ?1 AND envelope_id = ?2",
                            {std::string_view(edit.target_message_id), std::string_view(edit.envelope_id)});
  if (!removed) return std::unexpected(std::move(removed.error()));
  // No row with this envelope id means the edit was dropped or replaced while it was under way.
  // The message is then left untouched and the releases are empty.
  if (*removed == 0) {
    if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return releases;
  }
  std::optional<std::string> old_preview;
  std::optional<std::string> old_content;
  {
    // Has to run before apply_own_edit, which replaces the content and preview that the comparison
    // below needs.
    auto read = message_store::read_content_and_preview(db, edit.target_message_id, std::nullopt);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
      old_preview = std::move((*read)->link_preview);
      old_content = std::move((*read)->content);
    }
  }
  auto changed = message_store::apply_own_edit(db, edit.target_message_id, edit.sender_id, edit.content, edited_at,
                                               edit.link_preview);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // When no message row changed there is nothing to release, but the commit below still removes
  // the queued edit.
  if (*changed > 0) {
    const auto before = parsed_preview(old_preview);
    const auto after = parsed_preview(edit.link_preview);
    if (before && before->image) {
      // The old image counts as kept when the new preview has an image with the same hash. A
      // changed title around the same image thus releases nothing, while an edit without a preview
      // releases the old image.
      const bool kept = after && after->image && after->image->hash == before->image->hash;
      if (!kept) releases.old_preview_image = before->image;
    }
    // Collects old references that the new content lacks. With a, b, b before and only a now, b is
    // pushed twice and the steps below reduce it to one.
    std::set<std::string> still;
    for (auto& ref : messages::attachment_refs_from_content(edit.content)) still.insert(std::move(ref.hash));
    for (auto& ref : messages::attachment_refs_from_content(old_content.value_or(std::string()))) {
      if (!still.contains(ref.hash)) releases.content_hashes.push_back(std::move(ref.hash));
    }
    // unique drops equal neighbours only, so the sort has to come first.
    std::ranges::sort(releases.content_hashes);
    auto [first, last] = std::ranges::unique(releases.content_hashes);
    releases.content_hashes.erase(first, last);
  }
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return releases;
}

}  // namespace venlox::engine::outbox
