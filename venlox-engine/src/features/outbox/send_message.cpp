/*
 * Takes a message from a send request to a stored outbox row and on to its delivery.
 * run_send_message checks sender and content, settles the message id, stores the message through
 * enqueue_message and hands it to the retrying send. enqueue_messages stores a run of messages
 * without sending them. In both results an empty row means that the message is stored and still to
 * be sent, while a filled one means that it was delivered before. The JSON readers turn a link
 * preview argument into a draft, and the prepare functions decide what of it is kept.
 */
#include "venlox/engine/outbox/send_message.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/media/preview_thumbnail.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;
using nlohmann::ordered_json;

namespace {

CoreError argument_error(std::string_view what) {
  return CoreError::message(fmt::format("invalid args `linkPreview` for command `send_message`: {}", what));
}

CoreResult<std::string> text_at(const ordered_json& value, std::string_view name) {
  if (!value.is_string()) return std::unexpected(argument_error(fmt::format("{} must be a string", name)));
  return value.get<std::string>();
}

// Null gives an empty optional, while a value of another type is an error. An absent field is left
// to the caller, as there is no value to pass.
CoreResult<std::optional<std::string>> optional_text_at(const ordered_json& value, std::string_view name) {
  if (value.is_null()) return std::optional<std::string>{};
  auto t = text_at(value, name);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// The bounds are tested on a signed 64-bit value: 4294967295 passes, 4294967296 does not. An
// unsigned JSON number too large for that type turns negative and fails the lower bound. A
// floating-point number is refused, even 3.0.
CoreResult<std::uint32_t> u32_at(const ordered_json& value, std::string_view name) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 0xFFFFFFFFLL)
    return std::unexpected(argument_error(fmt::format("{} must be an unsigned 32-bit integer", name)));
  return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// Positional or by key; null when an optional field is absent.
const ordered_json* field(const ordered_json& value, std::size_t index, const char* key) {
  // An array that is too short answers like an object without the key, so trailing optional fields
  // may be left off. The pointer leads into value and lasts no longer than it does.
  if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// An absent or null image means a preview without one. An image that is given must be complete; as
// an array it holds stagedId, width and height in that order.
CoreResult<std::optional<DraftImage>> read_draft_image(const ordered_json* value) {
  if (!value || value->is_null()) return std::optional<DraftImage>{};
  if (!value->is_object() && !value->is_array()) return std::unexpected(argument_error("image must be an object"));
  const auto* id = field(*value, 0, "stagedId");
  const auto* w = field(*value, 1, "width");
  const auto* h = field(*value, 2, "height");
  if (!id || !w || !h) return std::unexpected(argument_error("image needs stagedId, width and height"));
  auto staged = text_at(*id, "stagedId");
  if (!staged) return std::unexpected(staged.error());
  auto width = u32_at(*w, "width");
  if (!width) return std::unexpected(width.error());
  auto height = u32_at(*h, "height");
  if (!height) return std::unexpected(height.error());
  return std::optional<DraftImage>(DraftImage{*staged, *width, *height});
}

}  // namespace

// Reads the draft from an object or from an array in field order, so ["u", "t"] gives the same
// draft as an object with url "u" and title "t". Unknown keys are ignored, and the first problem
// found ends the read.
CoreResult<LinkPreviewDraft> read_link_preview_draft(const ordered_json& value) {
  if (!value.is_object() && !value.is_array()) return std::unexpected(argument_error("expected an object"));
  const auto* url = field(value, 0, "url");
  const auto* title = field(value, 1, "title");
  if (!url) return std::unexpected(argument_error("missing field `url`"));
  if (!title) return std::unexpected(argument_error("missing field `title`"));
  LinkPreviewDraft draft;
  auto u = text_at(*url, "url");
  if (!u) return std::unexpected(u.error());
  auto t = text_at(*title, "title");
  if (!t) return std::unexpected(t.error());
  draft.url = std::move(*u);
  draft.title = std::move(*t);
  if (const auto* d = field(value, 2, "description")) {
    auto description = optional_text_at(*d, "description");
    if (!description) return std::unexpected(description.error());
    draft.description = std::move(*description);
  }
  auto image = read_draft_image(field(value, 3, "image"));
  if (!image) return std::unexpected(image.error());
  draft.image = std::move(*image);
  return draft;
}

// Decides what of a draft goes with the message. There is no error to return: a preview that
// cannot be encoded, or that link_preview_for_message does not keep for this text, leaves the
// message without one.
std::optional<PreparedLinkPreview> prepare_outbox_link_preview(const LinkPreviewDraft& draft, std::string_view text,
                                                               core::StagedTable& staged) {
  core::db::LinkPreview preview{.url = draft.url, .title = draft.title, .description = draft.description,
                                .image = std::nullopt};
  auto json = core::db::link_preview_to_json(preview);
  if (!json) {
    core::diag_logf("[messages] link preview left out: {}", json.error().display());
    return std::nullopt;
  }
  auto kept = core::db::link_preview_for_message(*json, text);
  if (!kept) return std::nullopt;
  PreparedLinkPreview out{.preview = std::move(*kept), .thumbnail = std::nullopt};
  if (draft.image) {
    // A staged image that is not found costs the thumbnail, while the preview is kept.
    if (auto bytes = core::find_staged_attachment(staged, draft.image->staged_id))
      out.thumbnail = media::make_preview_thumbnail(*bytes);
  }
  return out;
}

asio::awaitable<std::optional<PreparedLinkPreview>> prepare_link_preview_off_runtime(
    std::shared_ptr<core::AppState> state, LinkPreviewDraft draft, std::string text) {
  // The thumbnail is made on the blocking pool, so that the work does not hold up the runtime's
  // coroutines. The lambda owns the draft and text and shares the state, because it runs apart
  // from this coroutine.
  auto call = core::on_blocking_pool(state->runtime().blocking_pool(),
                                     [state, draft = std::move(draft), text = std::move(text)] {
                                       return prepare_outbox_link_preview(draft, text, state->process().staged());
                                     });
  co_return co_await std::move(call);
}

namespace {

OutboxMessage outbox_message_of(const SendMessageRequest& request, std::string message_id, std::string sent_at,
                                std::optional<std::string> preview_json) {
  return OutboxMessage{.id = std::move(message_id),
                       .conversation_id = request.conversation_id,
                       .sender_id = request.sender_id,
                       .content = request.content,
                       .sent_at = std::move(sent_at),
                       .reply_to_id = request.reply_to_id,
                       .thread_id = request.thread_id,
                       .link_preview = std::move(preview_json),
                       .forward_origin = request.origin ? std::optional<std::string>(
                                                              app_manifest::encode_message_origin(*request.origin))
                                                        : std::nullopt};
}

// The enqueue's database steps after the lease: the id looked up, then (for a new message)
// the thumbnail, the attachment rows and the message row.
asio::awaitable<CoreResult<std::optional<message_store::MessageRow>>> store_message(std::shared_ptr<core::AppState> state,
                                                                    const SendMessageRequest& request,
                                                                    const OutboxMessage& message,
                                                                    std::optional<LinkPreviewThumbnail> thumbnail,
                                                                    StagingHooks hooks) {
  using Outcome = CoreResult<std::optional<message_store::MessageRow>>;
  // The mutex is taken in separate turns, with the attachment work awaited between them. The
  // connection is tested again in each turn, as it may have closed in the meantime.
  auto& slot = *state->db();
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    // Looked up before the file work, so that a repeated call with the same id does not prepare
    // and store its files a second time.
    auto existing = message_store::read_message_row(*slot.connection, message.id);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (*existing) {
      // Stored before: this call's files, preview and staged ids are not used.
      auto inserted = insert_outbox_message(*slot.connection, message, {});
      if (!inserted) co_return std::unexpected(std::move(inserted.error()));
      // A row from the insert means that the message was delivered before, and the caller returns
      // it without sending. The empty optional below lets run_send_message go on to the delivery.
      if (auto* delivered = std::get_if<message_store::MessageRow>(&*inserted)) co_return Outcome(std::move(*delivered));
      co_return Outcome(std::nullopt);
    }
  }
  auto prepare_call = prepare_attachments(state, request.attachments, hooks);
  auto metas = co_await std::move(prepare_call);
  if (!metas) co_return std::unexpected(std::move(metas.error()));
  // Thumbnail and attachments are stored ahead of the message row, so a row that exists has its
  // parts. If one of these steps fails there is no row yet, and another call with this id starts
  // from the beginning.
  if (thumbnail) {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    if (auto r = replace_link_preview_thumbnail(*slot.connection, message.id, thumbnail); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  if (!request.attachments.empty()) {
    auto store_call = store_attachments(state, message.id, request.attachments, *metas, hooks);
    if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  }
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    auto inserted = insert_outbox_message(*slot.connection, message, *metas);
    // Returning here leaves the staged attachments in place, so the request can be made again with
    // the same staged ids.
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    if (auto* delivered = std::get_if<message_store::MessageRow>(&*inserted)) co_return Outcome(std::move(*delivered));
  }
  // The bytes live in the database now.
  for (const auto& a : request.attachments)
    if (a.staged_id) core::remove_staged_attachment(state->process().staged(), *a.staged_id);
  co_return Outcome(std::nullopt);
}

}  // namespace

// Stores one message and tells whether it still has to be sent. The request is read by reference
// across suspensions, so the caller must keep it alive until this finishes.
asio::awaitable<CoreResult<std::optional<message_store::MessageRow>>> enqueue_message(std::shared_ptr<core::AppState> state,
                                                                       const SendMessageRequest& request,
                                                                       std::string message_id, StagingHooks hooks) {
  std::optional<std::string> preview_json;
  std::optional<LinkPreviewThumbnail> thumbnail;
  if (request.link_preview) {
    auto prepare_call = prepare_link_preview_off_runtime(state, *request.link_preview, request.content);
    if (auto prepared = co_await std::move(prepare_call)) {
      auto json = core::db::link_preview_to_json(prepared->preview);
      if (!json) co_return std::unexpected(std::move(json.error()));
      preview_json = std::move(*json);
      thumbnail = std::move(prepared->thumbnail);
    }
  }
  const std::string sent_at = api::now_rfc3339();
  OutboxMessage message = outbox_message_of(request, message_id, sent_at, std::move(preview_json));

  // The guard and the gate are locals that last until the function returns, so they cover the wait
  // for the claim as well as the storing. The gate gets the same time as the row.
  auto activity = activity_guard_enter(*state, message_id);
  auto gate = open_enqueue_gate(state, request.conversation_id, message_id, sent_at);
  auto claim_call = acquire_outbox_claim(state, message_id);
  auto claim = co_await std::move(claim_call);

  auto store_call = store_message(state, request, message, std::move(thumbnail), std::move(hooks));
  // The outcome is kept rather than returned at once, so that the claim is released after a failed
  // store too. A message is stored even when no claim was obtained.
  auto outcome = co_await std::move(store_call);
  if (claim) {
    auto release_call = release_outbox_claim(std::move(*claim));
    co_await std::move(release_call);
  }
  co_return outcome;
}

namespace {

// The rows of text-only messages, each in a unit of its own inside one commit, so one that
// is refused leaves the ones before it stored.
asio::awaitable<EnqueueRunOutcome> store_message_rows(std::shared_ptr<core::AppState> state,
                                                      const std::vector<OutboxMessage>& messages) {
  // The inner savepoint confines a refused message, and the outer one commits the run. With three
  // messages and the second refused, the first is committed, the second's error goes into failure
  // and the third is not tried.
  EnqueueRunOutcome out;
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return EnqueueRunOutcome{.stored = {}, .failure = CoreError::user(core::CoreErrorCode::NotSignedIn)};
  auto& db = *slot.connection;
  auto unit = core::db::Savepoint::begin(db, "enqueue_messages");
  if (!unit) co_return EnqueueRunOutcome{.stored = {}, .failure = std::move(unit.error())};
  // The run's words go into the search index in one statement before the commit: indexed
  // row by row, each row's savepoint would flush the index's pending words on its own.
  if (auto deferred = core::db::begin_deferred_search_indexing(db); !deferred)
    co_return EnqueueRunOutcome{.stored = {}, .failure = std::move(deferred.error())};
  for (const auto& message : messages) {
    auto one = core::db::Savepoint::begin(db, "enqueue_message");
    if (!one) {
      out.failure = std::move(one.error());
      break;
    }
    auto inserted = insert_outbox_message(db, message, {});
    if (inserted) {
      // A failed commit is folded into the insert's result, so the branch below handles both.
      if (auto committed = one->commit(); !committed) inserted = std::unexpected(std::move(committed.error()));
    }
    if (!inserted) {
      out.failure = std::move(inserted.error());
      break;
    }
    auto* delivered = std::get_if<message_store::MessageRow>(&*inserted);
    // Adds one entry per stored message in the order of the run, so position i belongs to message
    // i.
    out.stored.push_back(delivered ? std::optional<message_store::MessageRow>(std::move(*delivered)) : std::nullopt);
  }
  // A failure from here on reports nothing as stored, because the outer savepoint has not been
  // committed and the rows depend on it.
  if (auto indexed = core::db::index_deferred_search_rows(db); !indexed)
    co_return EnqueueRunOutcome{.stored = {}, .failure = std::move(indexed.error())};
  if (auto committed = unit->commit(); !committed) co_return EnqueueRunOutcome{.stored = {}, .failure = std::move(committed.error())};
  co_return out;
}

}  // namespace

// Stores a run in order and stops at the first failure. The entries in stored belong to the first
// requests of the run; when a request is refused, failure holds the reason for the one after them.
asio::awaitable<EnqueueRunOutcome> enqueue_messages(std::shared_ptr<core::AppState> state,
                                                    std::vector<SendMessageRequest> requests) {
  EnqueueRunOutcome out;
  // Text-only messages can share one commit, while attachments and previews need the work of
  // enqueue_message. A missing id also leads to the one-by-one path, where it becomes an error. An
  // empty run counts as plain and ends with nothing stored.
  const bool plain_text = std::ranges::all_of(requests, [](const SendMessageRequest& r) {
    return r.attachments.empty() && !r.link_preview && r.message_id;
  });
  if (!plain_text) {
    for (const auto& request : requests) {
      // No id is made up here, unlike in run_send_message: a request without one fails, and the
      // messages stored before it stay stored.
      auto checked = request.message_id ? message_store::check_message_id(*request.message_id)
                                        : CoreResult<std::string>(std::unexpected(CoreError::message("invalid message id")));
      if (!checked) {
        out.failure = std::move(checked.error());
        break;
      }
      auto enqueue_call = enqueue_message(state, request, std::move(*checked));
      auto enqueued = co_await std::move(enqueue_call);
      if (!enqueued) {
        out.failure = std::move(enqueued.error());
        break;
      }
      out.stored.push_back(std::move(*enqueued));
    }
    co_return out;
  }
  // Times one microsecond apart keep the run's own order on the conversation's line.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<OutboxMessage> messages;
  std::vector<std::string> ids;
  std::vector<ActivityGuard> activity;
  std::vector<EnqueueGate> gates;
  // A bad id ends the collecting, but the messages before it are still stored. Its error waits in
  // out until the rows are done.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto checked = message_store::check_message_id(*requests[i].message_id);
    if (!checked) {
      out.failure = std::move(checked.error());
      break;
    }
    // With i at 2, the third message is dated two microseconds after the first.
    std::string sent_at = api::format_rfc3339_utc_offset(now + std::chrono::microseconds(i));
    messages.push_back(outbox_message_of(requests[i], *checked, sent_at, std::nullopt));
    // Guards and gates are gathered in vectors so that they outlast the loop and cover the storing
    // of the whole run and the release of its claims.
    activity.push_back(activity_guard_enter(*state, *checked));
    gates.push_back(open_enqueue_gate(state, requests[i].conversation_id, *checked, sent_at));
    ids.push_back(std::move(*checked));
  }
  if (messages.empty()) co_return out;
  auto claims_call = acquire_outbox_claims(state, ids);
  auto claims = co_await std::move(claims_call);
  auto store_call = store_message_rows(state, messages);
  auto stored = co_await std::move(store_call);
  std::vector<OutboxClaim> held;
  // Messages whose claim was not obtained have been stored all the same; here just the claims that
  // are held get released.
  for (auto& claim : claims)
    if (claim) held.push_back(std::move(*claim));
  auto release_call = release_outbox_claims(std::move(held));
  co_await std::move(release_call);
  // A storing failure wins over a bad id, because it concerns an earlier message. If the second
  // row is refused and the third id is invalid, the second's error is returned.
  if (!stored.failure) stored.failure = std::move(out.failure);
  co_return stored;
}

// Refuses a sender other than the signed-in user. A recorded session decides, even if the unlocked
// keys belong to someone else; the keys are consulted when there is none, and without either the
// answer is NotSignedIn.
asio::awaitable<CoreResult<void>> require_signed_in_sender(std::shared_ptr<core::AppState> state, std::string sender_id) {
  // The signed-in user is the recorded session's, else the user whose keys are unlocked (the
  // account whose database is open; unlock records no session of its own).
  auto session_call = state->ds().signed_in_user.get();
  const std::optional<core::SignedInSession> session = co_await std::move(session_call);
  std::optional<std::string> user_id;
  if (session) {
    user_id = session->user_id;
  } else {
    auto& keys = state->unlocked_keys();
    auto guard = co_await keys.mutex.lock();
    if (keys.value) user_id = keys.value->user_id;
  }
  if (!user_id) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  if (*user_id != sender_id)
    co_return std::unexpected(CoreError::message("send_message: senderId is not the signed-in user"));
  co_return CoreResult<void>{};
}

// Checks the content without touching the database. Blank text is accepted beside attachments, and
// the number of attachments may equal the limit.
CoreResult<void> check_outgoing_message(const SendMessageRequest& request) {
  // The interface keeps its send button off for a blank draft; a caller that sends one
  // anyway gets an error rather than a blank row on every receiver.
  if (request.attachments.empty() && messages::is_blank_text(request.content))
    return std::unexpected(CoreError::message(std::string(kBlankMessageRefused)));
  if (request.attachments.size() > messages::kMaxAttachmentsPerMessage)
    return std::unexpected(CoreError::message(fmt::format("a message carries at most {} attachments, not {}",
                                                          messages::kMaxAttachmentsPerMessage,
                                                          request.attachments.size())));
  return messages::check_message_body_size(request.content);
}

// Carries one message from the checks to the delivery. The request is taken by value, so it lives
// in this coroutine while enqueue_message reads it by reference. The checks come before anything
// is stored, so a refused request leaves no row.
asio::awaitable<CoreResult<message_store::MessageRow>> run_send_message(std::shared_ptr<core::AppState> state,
                                                         SendMessageRequest request, RetryOptions options) {
  // The row names its sender and the send seals as the signed-in user.
  auto sender_call = require_signed_in_sender(state, request.sender_id);
  if (auto sender = co_await std::move(sender_call); !sender) co_return std::unexpected(std::move(sender.error()));
  if (auto shape = check_outgoing_message(request); !shape) co_return std::unexpected(std::move(shape.error()));
  std::string message_id;
  // With an id from the caller, a repeated call finds the row of the first one; a fresh id makes a
  // separate message.
  if (request.message_id) {
    auto checked = message_store::check_message_id(*request.message_id);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    message_id = std::move(*checked);
  } else {
    auto fresh = new_message_id();
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    message_id = std::move(*fresh);
  }

  auto enqueue_call = enqueue_message(state, request, message_id);
  auto enqueued = co_await std::move(enqueue_call);
  // Done before the outcome is looked at, so the staged preview image goes after a failure as
  // well. Attachments differ: store_message removes them once the row is in.
  if (request.link_preview && request.link_preview->image)
    core::remove_staged_attachment(state->process().staged(), request.link_preview->image->staged_id);
  if (!enqueued) co_return std::unexpected(std::move(enqueued.error()));
  // This message was delivered before, so its row is returned and nothing is sent a second time.
  if (*enqueued) co_return std::move(**enqueued);
  auto send_call = send_with_retries(state, message_id, request.sender_username, std::move(options));
  co_return co_await std::move(send_call);
}

CoreResult<std::string> new_message_id() {
  auto id = api::new_ulid();
  if (!id) return std::unexpected(CoreError::message("no random source for a message id"));
  return *id;
}

// Builds the reply with its keys in the order set here, which ordered_json keeps. An empty
// optional becomes null, so its key is present either way.
ordered_json message_row_reply(const message_store::MessageRow& row) {
  auto opt = [](const std::optional<std::string>& v) -> ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  ordered_json out;
  out["id"] = row.id;
  out["conversation_id"] = row.conversation_id;
  out["sender_id"] = row.sender_id;
  out["content"] = opt(row.content);
  out["reply_to_id"] = opt(row.reply_to_id);
  out["thread_id"] = opt(row.thread_id);
  out["sent_at"] = row.sent_at;
  return out;
}

}  // namespace venlox::engine::outbox
