#pragma once
// The send command's body: the message made durable first (an unsent row, before any
// network work), then sent at once with retries, the conversation's older unsent messages
// first. A repeated call with the same message id never stores or sends twice.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/app_manifest/origin.hpp"
#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/outbox/attachment_staging.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

// A message of white space only, with nothing attached.
inline constexpr std::string_view kBlankMessageRefused = "send_message: a message needs some text or an attachment";

struct DraftImage {
  std::string staged_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LinkPreviewDraft {
  std::string url;
  std::string title;
  std::optional<std::string> description;
  std::optional<DraftImage> image;
};

// The "linkPreview" argument: an object, or an array of the four values in order; other
// keys are ignored. The reason it is refused otherwise.
core::CoreResult<LinkPreviewDraft> read_link_preview_draft(const nlohmann::ordered_json& value);

struct SendMessageRequest {
  std::string conversation_id;
  std::string sender_id;
  std::string content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> sender_username;
  std::optional<std::string> message_id;
  std::vector<OutgoingAttachment> attachments;
  std::optional<LinkPreviewDraft> link_preview;
  // Where an imported message came from; sealed with the message and stored beside it.
  std::optional<app_manifest::MessageOrigin> origin;
};

// The preview stored with an unsent message (its image absent) and the thumbnail made from
// the draft's staged image, when one could be made.
struct PreparedLinkPreview {
  core::db::LinkPreview preview;
  std::optional<LinkPreviewThumbnail> thumbnail;
};
// Kept only when its URL is a link of the text. The thumbnail is made from the draft's staged
// image when the table still holds it and the picture makes one; otherwise the preview is
// stored without one.
std::optional<PreparedLinkPreview> prepare_outbox_link_preview(const LinkPreviewDraft& draft, std::string_view text,
                                                               core::StagedTable& staged);
// The same on the blocking pool: decoding and encoding a picture must not hold up the runtime.
core::asio::awaitable<std::optional<PreparedLinkPreview>> prepare_link_preview_off_runtime(
    std::shared_ptr<core::AppState> state, LinkPreviewDraft draft, std::string text);

// Stores the message (or finds it stored): the thumbnail and attachment rows first, the
// message row last. The delivered row when it was sent already.
core::asio::awaitable<core::CoreResult<std::optional<message_store::MessageRow>>> enqueue_message(
    std::shared_ptr<core::AppState> state, const SendMessageRequest& request, std::string message_id,
    StagingHooks hooks = {});

// What enqueuing several messages came to: one entry per message stored or found, in order
// (the delivered row when it was sent already), and why the message after them was not.
struct EnqueueRunOutcome {
  std::vector<std::optional<message_store::MessageRow>> stored;
  std::optional<core::CoreError> failure;
};
// Stores several messages of one conversation (each request with its message id) in the
// order given, their rows in one commit under one set of leases: a run of sends made back to
// back (an import's) pays one write for its rows, not three per message. Their times follow
// one another in that order. A message that fails is left out with the ones after it; the
// ones before it are stored. Messages with files or a link preview are stored one at a time,
// as enqueue_message does.
core::asio::awaitable<EnqueueRunOutcome> enqueue_messages(std::shared_ptr<core::AppState> state,
                                                          std::vector<SendMessageRequest> requests);

// A sender other than the signed-in user would store a message under another user's name:
// "send_message: senderId is not the signed-in user"; not_signed_in when nobody is.
core::asio::awaitable<core::CoreResult<void>> require_signed_in_sender(std::shared_ptr<core::AppState> state,
                                                                       std::string sender_id);
// The message's own shape: some text or a file, not too many files, a body within its limit.
core::CoreResult<void> check_outgoing_message(const SendMessageRequest& request);

core::asio::awaitable<core::CoreResult<message_store::MessageRow>> run_send_message(std::shared_ptr<core::AppState> state,
                                                                     SendMessageRequest request,
                                                                     RetryOptions options = {});

// A fresh ULID.
core::CoreResult<std::string> new_message_id();

// {"id", "conversation_id", "sender_id", "content", "reply_to_id", "thread_id", "sent_at"}
nlohmann::ordered_json message_row_reply(const message_store::MessageRow& row);

}  // namespace venlox::engine::outbox
