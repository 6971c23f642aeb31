#pragma once
// The user's edit of an own message. An unsent message that is not sealed yet is rewritten
// in place (the outbox sends the new text); a sent one (or a sealed one waiting to be
// posted) gets its edit stored in the edit outbox before any network work and delivered at
// once. A message with attachments cannot be edited before it is sent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/outbox/edit_drain.hpp"
#include "venlox/engine/outbox/edit_outbox.hpp"
#include "venlox/engine/outbox/send_message.hpp"

namespace venlox::engine::message_changes {

struct EditRequest {
  std::string conversation_id;
  std::string message_id;
  std::string user_id;
  std::string new_content;
  std::optional<outbox::LinkPreviewDraft> link_preview;
};

// True when the content names at least one attachment reference.
bool content_has_attachments(const std::optional<std::string>& content);

// The local step of an unsent target under its outbox lock: true when the edit was queued in
// the edit outbox instead (the message went out meanwhile, or it is sealed already), false
// when the row was rewritten in place.
core::CoreResult<bool> edit_unsent_message(core::db::Connection& db, const EditRequest& request,
                                           const std::optional<outbox::PreparedLinkPreview>& prepared);

// The local step of a sent target: the edit stored in the edit outbox.
core::CoreResult<outbox::QueuedEdit> queue_message_edit(core::db::Connection& db, const EditRequest& request,
                                                const std::optional<outbox::PreparedLinkPreview>& prepared);

// The command. A "userId" other than the signed-in user is refused before anything is read.
core::asio::awaitable<core::CoreResult<void>> edit_message(std::shared_ptr<core::AppState> state, EditRequest request,
                                                           outbox::EditDrainHooks hooks = {});

}  // namespace venlox::engine::message_changes
