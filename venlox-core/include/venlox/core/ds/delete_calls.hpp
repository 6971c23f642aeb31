#pragma once
// Asking the delivery service to delete a stored message envelope (proved by its delete
// token) and to collect the stored object of an attachment no longer referenced.
#include <optional>
#include <string>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

api::ordered_json to_json(const MessageDeleteRequest& request);

api::ordered_json to_json(const AttachmentDeleteRequest& request);

// POST /v1/messages/delete, class Write; the answer body is not read.
asio::awaitable<CoreResult<void>> ds_delete_message(std::shared_ptr<AppState> state, MessageDeleteRequest request);
// POST /v1/attachments/delete, class Write; the answer body is not read.
asio::awaitable<CoreResult<void>> ds_delete_attachment(std::shared_ptr<AppState> state, AttachmentDeleteRequest request);

}  // namespace venlox::core
