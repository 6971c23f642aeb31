#pragma once
// The staged image of a message's (or an edit's) link preview uploaded before the message
// is sealed, and its reference written into the preview. The image is a small JPEG, so it
// is read whole, sealed in memory on the blocking pool and sent from memory; it shares the
// program's upload permits with the streamed uploads.
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/attachments/publish.hpp"

namespace venlox::engine::attachments {

inline constexpr std::string_view kLinkPreviewFileName = "link-preview.jpg";
inline constexpr std::string_view kLinkPreviewContentType = "image/jpeg";

// The preview's new JSON with its image set; none when there is nothing to change (no
// staged image, or a text that is not a link preview). On failure nothing changes and the
// staged image stays.
core::asio::awaitable<core::CoreResult<std::optional<std::string>>> prepare_outgoing_attachments(
    std::shared_ptr<core::AppState> state, std::string message_id, std::string link_preview_json,
    std::string conversation_id, ClaimSleep claim_sleep = runtime_sleep());

}  // namespace venlox::engine::attachments
