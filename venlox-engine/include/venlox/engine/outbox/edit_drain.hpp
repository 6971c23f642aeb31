#pragma once
// Delivering one queued edit: the edited message itself sent first, with the outbox's retries
// after 2, 5 and 15 s, while it is still 'pending' or 'failed' in the outbox; the content's
// custom emoji settled, the preview's thumbnail uploaded, the edit sealed in the
// conversation's group and posted to /v1/messages/edit (re-sealed after an "epoch_behind"
// answer, at most 4 posts), then applied to the local row, the attachments it dropped
// released, its new preview image registered and "edited_message" published. A failure once
// sending began marks the queued edit 'rejected' when no later attempt can succeed, 'failed'
// otherwise; the outbox passes and retry_message try it again.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"

namespace venlox::engine::outbox {

inline constexpr std::string_view kEditLockPrefix = "edit:";

// Test builds interrupt the drain through these; production leaves them empty.
struct EditDrainHooks {
  // Asked once the delivery service accepted the edit, before it is applied here; an error
  // fails the edit at that point (SimulatedProcessDeath leaves the queued row untouched).
  std::function<std::optional<core::CoreError>()> after_accepted;
  // The network probe and server check of the retry that first delivers an unsent target.
  outbox::RetryOptions retry;
};

core::asio::awaitable<core::CoreResult<void>> deliver_queued_edit(std::shared_ptr<core::AppState> state,
                                                                  std::string target_message_id,
                                                                  EditDrainHooks hooks = {});

// The same under the outbox lock "edit:<target>", released whatever the outcome.
core::asio::awaitable<core::CoreResult<void>> deliver_queued_edit_locked(std::shared_ptr<core::AppState> state,
                                                                         std::string target_message_id,
                                                                         EditDrainHooks hooks = {});

}  // namespace venlox::engine::outbox
