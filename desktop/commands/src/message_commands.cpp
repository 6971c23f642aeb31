#include "venlox/commands/message_commands.hpp"

#include <fmt/core.h>

#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/send_message.hpp"

namespace venlox::commands::messages {

namespace {

namespace asio = boost::asio;

Reply argument_failure(std::string_view key, std::string_view reason) {
  return std::unexpected(fmt::format("invalid args `{}` for command `send_message`: {}", key, reason));
}

// One attachment: "filename" and "contentType" required, each key at most once (an array
// gives the nine values in order). The path of one, when it has one.
std::expected<std::optional<std::string>, std::string> attachment_path(const ordered_json& value) {
  if (value.is_array()) {
    if (value.size() < 4 || !value[2].is_string() || !value[3].is_string())
      return std::unexpected("an attachment needs filename and contentType");
    if (value[0].is_string()) return std::optional<std::string>(value[0].get<std::string>());
    return std::optional<std::string>{};
  }
  if (!value.is_object()) return std::unexpected("an attachment must be an object");
  auto filename = value.find("filename");
  auto type = value.find("contentType");
  if (filename == value.end() || !filename->is_string()) return std::unexpected("missing field `filename`");
  if (type == value.end() || !type->is_string()) return std::unexpected("missing field `contentType`");
  auto path = value.find("path");
  if (path != value.end() && path->is_string()) return std::optional<std::string>(path->get<std::string>());
  return std::optional<std::string>{};
}

}  // namespace

asio::awaitable<Reply> new_message_id(args::new_message_id) {
  auto id = engine::outbox::new_message_id();
  if (!id) co_return failure(id.error());
  co_return ordered_json(*id);
}

asio::awaitable<Reply> send_message(args::send_message context) {
  engine::outbox::SendMessageRequest request{.conversation_id = std::string(context.conversationId()),
                                             .sender_id = std::string(context.senderId()),
                                             .content = std::string(context.content())};
  if (auto v = context.replyToId()) request.reply_to_id = std::string(*v);
  if (auto v = context.threadId()) request.thread_id = std::string(*v);
  if (auto v = context.senderUsername()) request.sender_username = std::string(*v);
  if (auto v = context.messageId()) request.message_id = std::string(*v);
  std::vector<std::string> paths;
  if (const ordered_json* list = context.attachments(); list && !list->is_null()) {
    if (!list->is_array()) co_return argument_failure("attachments", "expected an array");
    for (const auto& item : *list) {
      auto path = attachment_path(item);
      if (!path) co_return argument_failure("attachments", path.error());
      if (*path) paths.push_back(std::move(**path));
    }
    request.attachment_count = list->size();
  }
  if (const ordered_json* preview = context.linkPreview(); preview && !preview->is_null()) {
    auto draft = engine::outbox::read_link_preview_draft(*preview);
    if (!draft) co_return failure(draft.error());
    request.link_preview = std::move(*draft);
  }
  auto scope = context.managed<desktop::PathScope>();
  for (const auto& path : paths) {
    if (auto allowed = scope->check(path, "send_message"); !allowed) co_return failure(allowed.error());
  }
  auto state = context.managed<core::AppState>();
  auto send_call = engine::outbox::run_send_message(state, std::move(request));
  auto sent = co_await std::move(send_call);
  if (!sent) co_return failure(sent.error());
  co_return engine::outbox::message_row_reply(*sent);
}

asio::awaitable<Reply> mark_update_required(args::mark_update_required context) {
  engine::outbox::mark_update_required(*context.managed<core::AppState>());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> clear_update_required(args::clear_update_required context) {
  engine::outbox::clear_update_required(*context.managed<core::AppState>());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::messages
