/*
 * Deletes a message for its recipients by wrapping its id in a redaction payload and passing that
 * to seal_and_send_delete, which seals and sends it; an error from there is returned to the caller
 * unchanged.
 */
#include "venlox/engine/messages/redaction.hpp"

#include "venlox/engine/messages/delete_envelope.hpp"
#include "venlox/engine/messages/opened_payload.hpp"

namespace venlox::engine::messages {

core::asio::awaitable<core::CoreResult<void>> send_redaction(std::shared_ptr<core::AppState> state,
                                                             std::string message_id, std::string conversation_id) {
  auto send_call = seal_and_send_delete(std::move(state), std::move(conversation_id),
                                        write_redaction_payload(message_id), "send_redaction");
  auto sent = co_await std::move(send_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::messages
