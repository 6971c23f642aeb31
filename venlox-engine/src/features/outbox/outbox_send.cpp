#include "venlox/engine/outbox/outbox_send.hpp"

#include <algorithm>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/ds/prepared_post.hpp"
#include "venlox/core/overlay_route.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/attachments/link_preview_upload.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/mentions.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/pre_seal_check.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/outbox/sent_message_notices.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

namespace {

CoreError message_unavailable() {
  return CoreError::user_detail(core::CoreErrorCode::MessageUnavailable, "Message not found");
}

// The time a first seal binds, inside the caller's unit of work: a row never sealed takes
// the later of its stored time and `now`, and the unsent rows behind it move to keep the
// line's order; a row sealed before keeps its time. `now` is the unit's one instant: the
// first seals of a run share it, so the run's first restamp moves the rows behind it once
// and the later ones find their times already in order.
CoreResult<void> settle_first_seal_time(core::db::Connection& db, const OutboxMessage& message, std::string_view now,
                                        std::string& sent_at, message_store::LineBehind* behind = nullptr) {
  auto unsent = message_store::is_row_unsent(db, message.id);
  if (!unsent) return std::unexpected(std::move(unsent.error()));
  auto stored = message_store::read_conversation_and_sent_at(db, message.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(message_unavailable());
  if (!*unsent) {
    sent_at = (*stored)->second;
    return {};
  }
  auto s = message_store::restamp_unsent_line(db, message.id, message.conversation_id, (*stored)->second, now, behind);
  if (!s) return std::unexpected(std::move(s.error()));
  sent_at = *s;
  return {};
}

// The seal with the loaded group, its bytes and (for a first seal) the note that the
// envelope is this device's own, inside the caller's unit of work.
CoreResult<messages::SealedMessage> seal_and_keep(core::db::Connection& db, mls::ReadyGroup& group,
                                                  std::string_view mls_key, const OutboxMessage& message,
                                                  const crypto::Bytes& plaintext, bool first_seal,
                                                  const std::string& sent_at) {
  messages::EnvelopeBinding binding{.conversation_id = message.conversation_id,
                                    .envelope_id = message.id,
                                    .kind = "message",
                                    .reply_to_id = message.reply_to_id,
                                    .target_message_id = std::nullopt,
                                    .sent_at = sent_at};
  auto sealed = messages::seal_with_loaded_group(db, group, mls_key, plaintext, std::move(binding));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::optional<std::string> first_time = first_seal ? std::optional<std::string>(sent_at) : std::nullopt;
  if (auto r = message_store::store_ciphertext(db, message.id, sealed->ciphertext, first_time); !r)
    return std::unexpected(std::move(r.error()));
  // Known as this device's own before it is posted, so a catch-up that meets it never takes
  // it for someone else's.
  if (first_seal) messages::remember_known_envelope(db, message.id, messages::KnownEnvelopeKind::own);
  return sealed;
}

// Runs `seal` (plain steps on the connection) under the group lock and the database slot
// together, in one unit of work committed only when every step succeeded.
template <class Seal>
asio::awaitable<CoreResult<void>> in_seal_unit(std::shared_ptr<core::AppState> state, const std::string& mls_key,
                                               Seal seal) {
  auto lock_call = mls::with_group_lock(*state, mls_key);
  auto group_lock = co_await std::move(lock_call);
  if (!group_lock) co_return std::unexpected(std::move(group_lock.error()));
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto unit = core::db::Savepoint::begin(*slot.connection, "seal_and_store");
  if (!unit) co_return std::unexpected(std::move(unit.error()));
  if (auto sealed = seal(*slot.connection); !sealed) co_return sealed;
  if (auto committed = unit->commit(); !committed) co_return std::unexpected(std::move(committed.error()));
  co_return CoreResult<void>{};
}

// Seals the plaintext under the group lock and the database slot together and stores it.
// The first seal of an unsent row fixes its sent_at (and moves the rest of the line) before
// the seal, so the time the envelope is posted with is the one bound inside it; a re-seal
// binds the `sent_at` it is given. The ratchet state the seal moves, the sealed bytes, the new
// times of the line and the note that the envelope is this device's own are one commit, made
// before the envelope can leave: a kill finds all of it or none, and with none nothing was
// posted under the generation the seal would have used.
asio::awaitable<CoreResult<messages::SealedMessage>> seal_and_store(std::shared_ptr<core::AppState> state,
                                                                   const std::string& mls_key,
                                                                   const OutboxMessage& message,
                                                                   const crypto::Bytes& plaintext, bool first_seal,
                                                                   std::string& sent_at) {
  messages::SealedMessage out;
  auto sealing = in_seal_unit(state, mls_key, [&](core::db::Connection& db) -> CoreResult<void> {
    if (first_seal) {
      if (auto settled = settle_first_seal_time(db, message, api::now_rfc3339(), sent_at); !settled) return settled;
    }
    auto group = messages::load_group_for_sealing(db, state->ds().signers, mls_key);
    if (!group) return std::unexpected(std::move(group.error()));
    auto sealed = seal_and_keep(db, *group, mls_key, message, plaintext, first_seal, sent_at);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    out = std::move(*sealed);
    return {};
  });
  if (auto sealed = co_await std::move(sealing); !sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return out;
}

struct MentionPlan {
  std::vector<messages::MemberEntry> members;
  std::vector<std::string> mentioned;
  messages::MentionTarget target = messages::MentionNobody{};
  bool everyone = false;
};

asio::awaitable<CoreResult<MentionPlan>> plan_mentions(std::shared_ptr<core::AppState> state, bool is_group,
                                                       const OutboxMessage& message) {
  MentionPlan plan;
  if (!is_group) co_return plan;
  const auto scan = messages::parse_mentions(message.content);
  plan.everyone = scan.everyone;
  if (scan.everyone || !scan.names.empty()) {
    auto read_call = core::read_directory_group(state, message.conversation_id, message.sender_id, false);
    auto group = co_await std::move(read_call);
    if (!group) co_return std::unexpected(std::move(group.error()));
    std::vector<messages::MemberRecord> records;
    for (const auto& m : group->members) records.push_back({m.user_id, m.username});
    plan.members = messages::other_members(records, message.sender_id);
  }
  plan.mentioned = messages::resolve_mentions(scan.names, plan.members);
  plan.target = messages::mention_target(scan, plan.members);
  co_return plan;
}

asio::awaitable<CoreResult<bool>> direct_message_blocked(std::shared_ptr<core::AppState> state,
                                                         const messages::CatchUpSummary& summary,
                                                         const std::string& sender_id) {
  if (summary.blocked) co_return *summary.blocked;
  std::vector<std::string> others;
  if (summary.dm) {
    std::vector<std::string> ids;
    for (const auto& m : summary.dm->members) ids.push_back(m.user_id);
    std::size_t cursor = 0;
    while (auto id = messages::next_other_id(ids, cursor, sender_id)) others.push_back(std::move(*id));
  }
  if (others.empty()) co_return false;
  auto read_call = core::ds_read_directory_users(
      state, core::DirectoryUsersRequest{.user_ids = {}, .identifier = std::nullopt, .block_check = others});
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return !answer->blocked.empty();
}

// The uploads a message owes before it can be sealed: its staged files, in position order,
// become references in its content, and its link preview's staged image a reference in
// the preview; each result is stored (and its staged rows dropped) in one commit, so a
// later attempt never uploads the same file again. `message` follows the stored rows.
asio::awaitable<CoreResult<void>> prepare_outgoing_message(std::shared_ptr<core::AppState> state,
                                                          OutboxMessage& message,
                                                          const std::vector<OutboxAttachmentRow>& attachments) {
  auto& slot = *state->db();
  if (!attachments.empty()) {
    auto upload_call = attachments::upload_queued_files(state, message.id, message.content, attachments,
                                                        file_keys::UploadKeyScope::conversation(message.conversation_id));
    auto content = co_await std::move(upload_call);
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    if (auto stored = store_uploaded_content(*slot.connection, message.id, *content); !stored)
      co_return std::unexpected(std::move(stored.error()));
    message.content = std::move(*content);
  }
  if (message.link_preview) {
    auto preview_call =
        attachments::prepare_outgoing_attachments(state, message.id, *message.link_preview, message.conversation_id);
    auto preview = co_await std::move(preview_call);
    if (!preview) co_return std::unexpected(std::move(preview.error()));
    if (*preview) {
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection) co_return std::unexpected(not_signed_in());
      if (auto stored = store_uploaded_link_preview(*slot.connection, message.id, **preview); !stored)
        co_return std::unexpected(std::move(stored.error()));
      message.link_preview = std::move(**preview);
    }
  }
  co_return CoreResult<void>{};
}

message_store::MessageRow sent_row(const OutboxMessage& message, std::string sent_at) {
  return message_store::MessageRow{.id = message.id,
                    .conversation_id = message.conversation_id,
                    .sender_id = message.sender_id,
                    .content = message.content,
                    .reply_to_id = message.reply_to_id,
                    .thread_id = message.thread_id,
                    .sent_at = std::move(sent_at),
                    .send_state = std::nullopt};
}

asio::awaitable<CoreResult<std::string>> mark_row_sent_now(std::shared_ptr<core::AppState> state,
                                                           const std::string& message_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return message_store::mark_row_sent(*slot.connection, message_id);
}

// A direct message to someone who blocked the sender is recorded as sent without an
// envelope: the other side does not take messages. The sent time when it was, none when the
// message goes out.
asio::awaitable<CoreResult<std::optional<std::string>>> send_to_blocked_dm(std::shared_ptr<core::AppState> state,
                                                                          const messages::PreSealState& pre_seal,
                                                                          const OutboxMessage& message) {
  auto blocked_call = direct_message_blocked(state, pre_seal.summary, message.sender_id);
  auto blocked = co_await std::move(blocked_call);
  if (!blocked) co_return std::unexpected(std::move(blocked.error()));
  if (!*blocked) co_return std::nullopt;
  auto mark_call = mark_row_sent_now(state, message.id);
  auto sent = co_await std::move(mark_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(*sent);
}

asio::awaitable<void> pre_seal_check(std::shared_ptr<core::AppState> state, const messages::PreSealState& pre_seal,
                                     const std::string& sender_id) {
  std::optional<std::int64_t> mark;
  if (pre_seal.summary.membership_version) mark = static_cast<std::int64_t>(*pre_seal.summary.membership_version);
  auto check_call = mls::maybe_pre_seal_check(mark, mls::PreSealMode::Loose, state, pre_seal.mls_key, sender_id);
  co_await std::move(check_call);
}

// Custom emoji the sender may not use are taken out of a message not sealed yet, in its row
// as in what is sealed.
asio::awaitable<CoreResult<void>> keep_known_custom_emoji(std::shared_ptr<core::AppState> state,
                                                          OutboxMessage& message) {
  if (messages::find_custom_emoji_tokens(message.content).empty()) co_return CoreResult<void>{};
  auto& slot = *state->db();
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto unsent = message_store::is_row_unsent(*slot.connection, message.id);
    if (!unsent) co_return std::unexpected(std::move(unsent.error()));
    if (!*unsent) co_return CoreResult<void>{};
  }
  auto filter_call = messages::filter_custom_emoji(message.content, message.sender_id, state);
  std::string rewritten = co_await std::move(filter_call);
  if (rewritten == message.content) co_return CoreResult<void>{};
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto r = message_store::set_unsealed_content(*slot.connection, message.id, rewritten);
  if (!r) co_return std::unexpected(std::move(r.error()));
  message.content = std::move(rewritten);
  co_return CoreResult<void>{};
}

// A message on its way: the key its group is kept under, its framed plaintext, its seal and
// the sent time bound inside it.
struct SealedSend {
  std::string mls_key;
  crypto::Bytes plaintext;
  messages::SealedMessage sealed;
  std::string sent_at;
};

// The envelope of a sealed message as it is posted.
core::SendEnvelopeRequest envelope_request(const OutboxMessage& message, const SealedSend& send,
                                           const messages::PushMentionLists& push,
                                           const std::optional<std::string>& delete_token_hash) {
  return core::SendEnvelopeRequest{.id = message.id,
                                   .conversation_id = message.conversation_id,
                                   .sender_id = std::string(core::kSealedSender),
                                   .ciphertext = core::hex_lower(send.sealed.ciphertext),
                                   .reply_to_id = message.reply_to_id,
                                   .sent_at = send.sent_at,
                                   .sealed = 1,
                                   .push_to = push.push_to,
                                   .push_mentions = push.push_mentions,
                                   .generation = send.sealed.generation,
                                   .epoch = send.sealed.epoch,
                                   .delete_token_hash = delete_token_hash};
}

// The signed post of a sealed message's first attempt, made before it is its turn.
asio::awaitable<CoreResult<core::PreparedDsPost>> prepare_first_post(std::shared_ptr<core::AppState> state,
                                                                     const OutboxMessage& message,
                                                                     const SealedSend& send,
                                                                     messages::PushMentionLists push) {
  auto hash_call = messages::envelope_delete_token_hash(*state, message.id);
  std::optional<std::string> delete_token_hash = co_await std::move(hash_call);
  auto preparing = core::prepare_send_message(state, envelope_request(message, send, push, delete_token_hash));
  co_return co_await std::move(preparing);
}

// Posts the sealed message (its first attempt `first` when it was signed ahead); while the
// service answers that the log has moved past the epoch it was sealed at, the conversation is
// caught up and the message sealed again, at most `kSendAttempts` times.
asio::awaitable<CoreResult<void>> post_at_log_head(std::shared_ptr<core::AppState> state, const OutboxMessage& message,
                                                   SealedSend& send, messages::PushMentionLists push,
                                                   std::optional<CoreResult<core::PreparedDsPost>> first = std::nullopt) {
  std::optional<std::optional<std::string>> delete_token_hash;
  for (int attempt = 1;; ++attempt) {
    CoreResult<core::SendOutcome> outcome = std::unexpected(message_unavailable());
    if (attempt == 1 && first) {
      if (!*first) co_return std::unexpected(std::move(first->error()));
      auto send_call = core::send_prepared_message(state, std::move(**first));
      outcome = co_await std::move(send_call);
    } else {
      if (!delete_token_hash) {
        auto hash_call = messages::envelope_delete_token_hash(*state, message.id);
        delete_token_hash = co_await std::move(hash_call);
      }
      auto send_call = core::ds_send_message(state, envelope_request(message, send, push, *delete_token_hash));
      outcome = co_await std::move(send_call);
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    const auto* behind = std::get_if<core::EpochBehind>(&*outcome);
    if (!behind) co_return CoreResult<void>{};
    core::diag_logf(
        "[messages] {} for {} sealed at ({}, {}) but the log head is ({}, {}) — catching up and re-sealing (attempt {})",
        core::kSendMessagePath, message.id, send.sealed.generation, send.sealed.epoch, behind->head_generation,
        behind->head_epoch, attempt);
    if (attempt == kSendAttempts)
      co_return std::unexpected(CoreError::message(fmt::format(
          "envelope for {} could not be sealed at the log head after {} attempts", message.id, kSendAttempts)));
    auto catch_up_call = ingest_conversation_guarded(state, message.conversation_id, message.sender_id, IngestContext{});
    if (auto caught = co_await std::move(catch_up_call); !caught)
      core::diag_logf("[messages] re-seal catch-up for {} failed: {}", message.id, caught.error().display());
    auto reseal_call = seal_and_store(state, send.mls_key, message, send.plaintext, false, send.sent_at);
    auto resealed = co_await std::move(reseal_call);
    if (!resealed) co_return std::unexpected(std::move(resealed.error()));
    send.sealed = std::move(*resealed);
  }
}

// The attachments and the preview image the sent message names, so their objects are kept.
asio::awaitable<void> register_sent_refs(std::shared_ptr<core::AppState> state, const OutboxMessage& message,
                                         const std::optional<core::db::LinkPreview>& preview) {
  auto refs = messages::attachment_refs_from_content(message.content);
  if (preview && preview->image) refs.push_back({preview->image->hash, preview->image->key});
  if (refs.empty()) co_return;
  auto register_call = messages::register_attachment_refs(state, message.id, std::move(refs));
  co_await std::move(register_call);
}

void publish_sent(std::shared_ptr<core::AppState> state, const messages::PreSealState& pre_seal,
                  const OutboxMessage& message, std::optional<std::string> sender_username, bool is_group,
                  const MentionPlan& mentions) {
  SentMessagePublish publish{.group_id = pre_seal.mls_group_id,
                             .conversation_id = message.conversation_id,
                             .sender_id = message.sender_id,
                             .sender_username = std::move(sender_username),
                             .members = {},
                             .mentioned_ids = mentions.mentioned,
                             .mention_targets = std::nullopt,
                             .is_group = is_group,
                             .has_no_origin = !message.forward_origin,
                             .mentions_all = mentions.everyone};
  for (const auto& m : mentions.members) publish.members.emplace_back(m.user_id, m.username);
  if (const auto* users = std::get_if<messages::MentionUsers>(&mentions.target)) publish.mention_targets = users->user_ids;
  spawn_publish_sent_message(std::move(state), std::move(publish));
}

}  // namespace

asio::awaitable<CoreResult<std::string>> mark_message_sent(std::shared_ptr<core::AppState> state,
                                                           std::string message_id) {
  auto marking = mark_row_sent_now(std::move(state), message_id);
  co_return co_await std::move(marking);
}

namespace {

// The run's catch-up when it was taken for this conversation, else a fresh one (kept in the run).
asio::awaitable<CoreResult<messages::PreSealState>> catch_up_before_seal(std::shared_ptr<core::AppState> state,
                                                                        const OutboxMessage& message, SendRun* run) {
  if (run && run->pre_seal && run->conversation_id == message.conversation_id) co_return *run->pre_seal;
  auto pre_seal_call = messages::pre_seal_catch_up(state, message.conversation_id, message.sender_id, "send_message");
  auto pre_seal = co_await std::move(pre_seal_call);
  if (pre_seal && run) {
    run->pre_seal = *pre_seal;
    run->conversation_id = message.conversation_id;
  }
  co_return pre_seal;
}

}  // namespace

asio::awaitable<CoreResult<message_store::MessageRow>> send_one_message(std::shared_ptr<core::AppState> state,
                                                         OutboxMessage message,
                                                         std::optional<std::string> sender_username, SendRun* run) {
  if (update_required(*state)) co_return std::unexpected(CoreError::client_outdated());
  auto pre_seal_call = catch_up_before_seal(state, message, run);
  auto pre_seal = co_await std::move(pre_seal_call);
  if (!pre_seal) co_return std::unexpected(std::move(pre_seal.error()));
  const bool is_group = pre_seal->summary.kind != "dm";
  if (!is_group) {
    auto blocking = send_to_blocked_dm(state, *pre_seal, message);
    auto blocked = co_await std::move(blocking);
    if (!blocked) co_return std::unexpected(std::move(blocked.error()));
    if (*blocked) co_return sent_row(message, **blocked);
  }
  auto checking = pre_seal_check(state, *pre_seal, message.sender_id);
  co_await std::move(checking);
  auto filtering = keep_known_custom_emoji(state, message);
  if (auto filtered = co_await std::move(filtering); !filtered) co_return std::unexpected(std::move(filtered.error()));

  std::optional<core::db::LinkPreview> preview;
  if (message.link_preview) preview = core::db::link_preview_for_message(*message.link_preview, message.content);
  auto plaintext = messages::frame_message_plaintext(message.content, message.thread_id, preview,
                                                     message.forward_origin);
  if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
  SealedSend send{.mls_key = pre_seal->mls_key, .plaintext = std::move(*plaintext)};
  auto first_call = seal_and_store(state, send.mls_key, message, send.plaintext, true, send.sent_at);
  auto sealed = co_await std::move(first_call);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  send.sealed = std::move(*sealed);

  auto mentions_call = plan_mentions(state, is_group, message);
  auto mentions = co_await std::move(mentions_call);
  if (!mentions) co_return std::unexpected(std::move(mentions.error()));
  const bool no_origin = !message.forward_origin;
  const std::pair first_seal{send.sealed.generation, send.sealed.epoch};
  auto posting = post_at_log_head(state, message, send, messages::push_mention_lists(is_group, no_origin,
                                                                                      mentions->mentioned));
  auto posted = co_await std::move(posting);
  // The log moved under the run (a member came or went): its next send catches up afresh.
  if (run && first_seal != std::pair{send.sealed.generation, send.sealed.epoch}) run->pre_seal.reset();
  if (!posted) co_return std::unexpected(std::move(posted.error()));

  auto mark_call = mark_message_sent(state, message.id);
  auto sent = co_await std::move(mark_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto registering = register_sent_refs(state, message, preview);
  co_await std::move(registering);
  publish_sent(state, *pre_seal, message, std::move(sender_username), is_group, *mentions);
  co_return sent_row(message, *sent);
}

asio::awaitable<void> record_send_failure(std::shared_ptr<core::AppState> state, std::string message_id,
                                          CoreError error, std::optional<bool> leave_pending) {
  if (core::is_permanent_failure(error)) {
    auto reject_call = mark_send_state(state, message_id, "rejected");
    co_await std::move(reject_call);
    co_return;
  }
  if (leave_pending.value_or(true)) co_return;
  auto fail_call = mark_send_state(state, message_id, "failed");
  co_await std::move(fail_call);
}

bool is_simulated_process_death(const CoreError& error) {
  return error.downcast<SimulatedProcessDeath>() != nullptr;
}

namespace {

// A stored message read for its send: the delivered row when it went out already, else the
// message and its staged files.
struct LoadedMessage {
  std::optional<message_store::MessageRow> delivered;
  OutboxMessage message;
  std::vector<OutboxAttachmentRow> attachments;
};

// Reads the message for its send, or deletes it when its discard was asked for before it
// was stored. Fills in the sender's name from the user cache when none is given.
CoreResult<LoadedMessage> read_outbox_message(core::AppState& state, core::db::Connection& db,
                                              const std::string& message_id,
                                              std::optional<std::string>& sender_username) {
  if (take_discard_request(state, message_id)) {
    if (auto r = delete_unsent_message_rows(db, message_id); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(CoreError::boxed<core::DiscardedBeforeStored>());
  }
  auto row = message_store::read_message_row(db, message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(message_unavailable());
  LoadedMessage out;
  if (!(*row)->send_state) {
    out.delivered = std::move(**row);
    return out;
  }
  if (!(*row)->content) return std::unexpected(message_unavailable());
  if (!sender_username) {
    auto name =
        db.query_optional_text("SELECT username FROM user_cache WHERE id = ?1", {std::string_view((*row)->sender_id)});
    if (name && *name) sender_username = **name;
  }
  auto extras = message_store::read_link_preview_and_origin(db, message_id);
  if (!extras) return std::unexpected(std::move(extras.error()));
  auto staged = read_outbox_attachment_rows(db, message_id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  out.attachments = std::move(*staged);
  out.message = OutboxMessage{.id = (*row)->id,
                              .conversation_id = (*row)->conversation_id,
                              .sender_id = (*row)->sender_id,
                              .content = *(*row)->content,
                              .sent_at = (*row)->sent_at,
                              .reply_to_id = (*row)->reply_to_id,
                              .thread_id = (*row)->thread_id,
                              .link_preview = std::move(extras->first),
                              .forward_origin = std::move(extras->second)};
  return out;
}

asio::awaitable<CoreResult<LoadedMessage>> load_outbox_message(std::shared_ptr<core::AppState> state,
                                                               const std::string& message_id,
                                                               std::optional<std::string>& sender_username) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return read_outbox_message(*state, *slot.connection, message_id, sender_username);
}

// Whether the loaded message uploads files or a preview image before it is sealed.
bool uploads_before_seal(const LoadedMessage& loaded) {
  return !loaded.delivered && (!loaded.attachments.empty() || loaded.message.link_preview);
}

// The uploads before the seal; a failure is marked on the row as the send's own would be
// (a missing file key leaves it pending until the key comes).
asio::awaitable<CoreResult<void>> prepare_for_send(std::shared_ptr<core::AppState> state, OutboxMessage& message,
                                                   const std::vector<OutboxAttachmentRow>& attachments,
                                                   std::optional<bool> leave_pending) {
  auto prepare_call = prepare_outgoing_message(state, message, attachments);
  auto prepared = co_await std::move(prepare_call);
  if (!prepared && prepared.error().downcast<core::FileKeyUnavailable>() != nullptr) {
    auto pending_call = mark_send_state(state, message.id, "pending");
    co_await std::move(pending_call);
    set_file_key_wait(*state, message.id, true);
    co_return prepared;
  }
  set_file_key_wait(*state, message.id, false);
  if (!prepared && !is_simulated_process_death(prepared.error())) {
    auto failure_call = record_send_failure(state, message.id, prepared.error(), leave_pending);
    co_await std::move(failure_call);
  }
  co_return prepared;
}

// Whatever stopped a send, the run's next one does not trust the earlier catch-up; the
// failure is marked on the row unless the process "died" there.
asio::awaitable<void> after_send_failure(std::shared_ptr<core::AppState> state, const std::string& message_id,
                                         const CoreError& error, std::optional<bool> leave_pending, SendRun* run) {
  if (run) run->pre_seal.reset();
  if (is_simulated_process_death(error)) co_return;
  auto failure_call = record_send_failure(state, message_id, error, leave_pending);
  co_await std::move(failure_call);
}

}  // namespace

asio::awaitable<CoreResult<message_store::MessageRow>> deliver_outbox_message(std::shared_ptr<core::AppState> state,
                                                               std::string message_id,
                                                               std::optional<std::string> sender_username,
                                                               std::optional<bool> leave_pending, SendRun* run) {
  auto lock_call = acquire_outbox_lock(state, message_id);
  auto lock = co_await std::move(lock_call);
  auto body = [&]() -> asio::awaitable<CoreResult<message_store::MessageRow>> {
    auto load_call = load_outbox_message(state, message_id, sender_username);
    auto loaded = co_await std::move(load_call);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (loaded->delivered) co_return std::move(*loaded->delivered);
    auto prepare_call = prepare_for_send(state, loaded->message, loaded->attachments, leave_pending);
    if (auto prepared = co_await std::move(prepare_call); !prepared) co_return std::unexpected(std::move(prepared.error()));
    auto send_call = send_one_message(state, loaded->message, sender_username, run);
    auto sent = co_await std::move(send_call);
    if (!sent) {
      auto failure_call = after_send_failure(state, message_id, sent.error(), leave_pending, run);
      co_await std::move(failure_call);
      co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::move(*sent);
  };
  auto body_call = body();
  auto outcome = co_await std::move(body_call);
  auto release_call = release_outbox_lock(std::move(lock));
  co_await std::move(release_call);
  co_return outcome;
}

namespace {

// Under the conversation's send line: the pending messages stored ahead of (sent_at, id)
// delivered first, one by one, leaving out those of `skip` (a run sends its own in its order)
// and those waiting for their file key. A failed one is logged and the line goes on.
asio::awaitable<CoreResult<void>> deliver_line_ahead(std::shared_ptr<core::AppState> state,
                                                     const std::string& conversation_id, const std::string& sent_at,
                                                     const std::string& message_id,
                                                     std::vector<std::string> skip, SendRun* run) {
  auto ahead_call = wait_for_enqueues_ahead(state, conversation_id, sent_at, message_id);
  co_await std::move(ahead_call);
  std::vector<std::string> ahead;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto r = message_store::list_pending_ahead(*slot.connection, conversation_id, sent_at, message_id);
    if (!r) co_return std::unexpected(std::move(r.error()));
    ahead = std::move(*r);
  }
  std::erase_if(ahead, [&](const std::string& id) {
    return file_key_wait_contains(*state, id) || std::ranges::find(skip, id) != skip.end();
  });
  for (const auto& id : ahead) {
    auto call = deliver_outbox_message(state, id, std::nullopt, std::nullopt, run);
    auto delivered = co_await std::move(call);
    if (!delivered)
      core::diag_logf("[outbox] delivery of {}, ahead of {}, failed: {}", id, message_id, delivered.error().display());
  }
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<message_store::MessageRow>> outbox_step(std::shared_ptr<core::AppState> state, std::string message_id,
                                                    std::optional<std::string> sender_username, bool leave_pending,
                                                    SendRun* run) {
  auto activity = activity_guard_enter(*state, message_id);
  std::optional<std::pair<std::string, std::string>> where;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto r = message_store::read_conversation_and_sent_at(*slot.connection, message_id);
    if (!r) co_return std::unexpected(std::move(r.error()));
    where = std::move(*r);
  }
  if (!where) {
    auto call = deliver_outbox_message(state, message_id, sender_username, leave_pending, run);
    co_return co_await std::move(call);
  }
  const auto& [conversation_id, sent_at] = *where;
  auto line_call = acquire_outbox_lock(state, "line:" + conversation_id);
  auto line = co_await std::move(line_call);
  auto body = [&]() -> asio::awaitable<CoreResult<message_store::MessageRow>> {
    auto ahead_call = deliver_line_ahead(state, conversation_id, sent_at, message_id, {}, run);
    if (auto ahead = co_await std::move(ahead_call); !ahead) co_return std::unexpected(std::move(ahead.error()));
    auto call = deliver_outbox_message(state, message_id, sender_username, leave_pending, run);
    co_return co_await std::move(call);
  };
  auto body_call = body();
  auto outcome = co_await std::move(body_call);
  auto release_call = release_outbox_lock(std::move(line));
  co_await std::move(release_call);
  co_return outcome;
}

namespace {

// One message of a run on its way: delivered before, or loaded, framed and (once the run's
// seals are committed) sealed.
struct RunMessage {
  LoadedMessage loaded;
  std::optional<std::string> sender_username;
  std::optional<core::db::LinkPreview> preview;
  SealedSend send;
  std::optional<std::string> sent_at;  // set once delivered
};

// The first seal times of a stretch, as one settle after another would fix them: the first
// message's restamp moves the line behind it, and a later message found in that line (in
// order, with nothing written since) keeps the time the restamp gave it, which a settle of
// its own would find in order and leave as it is.
CoreResult<void> settle_run_first_seal_times(core::db::Connection& db, std::span<RunMessage> messages,
                                             std::string_view now) {
  message_store::LineBehind behind;
  std::size_t next = 0;
  for (auto& m : messages) {
    if (m.loaded.delivered) continue;
    const auto& rows = behind.rows;
    const auto found = std::find_if(rows.begin() + static_cast<std::ptrdiff_t>(next), rows.end(),
                                    [&](const auto& row) { return row.first == m.loaded.message.id; });
    if (found != rows.end()) {
      m.send.sent_at = found->second;
      next = static_cast<std::size_t>(found - rows.begin()) + 1;
      continue;
    }
    if (auto settled = settle_first_seal_time(db, m.loaded.message, now, m.send.sent_at, &behind); !settled)
      return settled;
    next = 0;
  }
  return {};
}

// Every first seal of a stretch of the run in one unit of work under the group lock: a kill
// finds all of their ratchet steps and bytes or none, and none of them is posted before the
// commit. `now` is the run's one instant, so the stretches of one run restamp as one unit would.
asio::awaitable<CoreResult<void>> seal_run_and_store(std::shared_ptr<core::AppState> state, const std::string& mls_key,
                                                     std::span<RunMessage> messages, const std::string& now) {
  auto sealing = in_seal_unit(state, mls_key, [&](core::db::Connection& db) -> CoreResult<void> {
    if (auto settled = settle_run_first_seal_times(db, messages, now); !settled) return settled;
    auto group = messages::load_group_for_sealing(db, state->ds().signers, mls_key);
    if (!group) return std::unexpected(std::move(group.error()));
    for (auto& m : messages) {
      if (m.loaded.delivered) continue;
      auto sealed = seal_and_keep(db, *group, mls_key, m.loaded.message, m.send.plaintext, true, m.send.sent_at);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      m.send.sealed = std::move(*sealed);
    }
    return {};
  });
  co_return co_await std::move(sealing);
}

// The posted messages marked delivered in one commit; their sent times in the same order.
asio::awaitable<CoreResult<std::vector<std::string>>> mark_rows_sent_now(std::shared_ptr<core::AppState> state,
                                                                        std::vector<std::string> ids) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto unit = core::db::Savepoint::begin(*slot.connection, "mark_rows_sent");
  if (!unit) co_return std::unexpected(std::move(unit.error()));
  std::vector<std::string> times;
  for (const auto& id : ids) {
    auto sent_at = message_store::mark_row_sent(*slot.connection, id);
    if (!sent_at) co_return std::unexpected(std::move(sent_at.error()));
    times.push_back(std::move(*sent_at));
  }
  if (auto committed = unit->commit(); !committed) co_return std::unexpected(std::move(committed.error()));
  co_return times;
}

// A run being sent under its line and its messages' locks: what every step of it needs.
struct LockedRun {
  std::shared_ptr<core::AppState> state;
  bool leave_pending = false;
  SendRun* run = nullptr;
  std::vector<RunMessage> messages;
  RunSendOutcome& out;
};

// Stops the run at message `i`: it is marked failed as a lone send would be, it and the later
// ones leave the run, and the failure is the run's.
asio::awaitable<void> stop_run_at(LockedRun& r, std::size_t i, CoreError error) {
  auto failure_call = after_send_failure(r.state, r.messages[i].loaded.message.id, error, r.leave_pending, r.run);
  co_await std::move(failure_call);
  r.messages.resize(i);
  r.out.failure = std::move(error);
}

bool is_unsent(const RunMessage& m) { return !m.loaded.delivered; }

// Loads the run's messages in order, up to the first that cannot be loaded or prepared. The
// messages are read a stretch at a time under one turn of the database; a stretch ends after
// a message with uploads to make, so the messages after it are read after its uploads, as
// they were when each was read on its own.
asio::awaitable<void> load_run_messages(LockedRun& r, const std::vector<std::string>& ids) {
  for (std::size_t next = 0; next < ids.size();) {
    std::vector<RunMessage> read;
    std::optional<CoreError> failure;
    {
      auto& slot = *r.state->db();
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection) failure = not_signed_in();
      while (!failure && next < ids.size()) {
        RunMessage m;
        auto loaded = read_outbox_message(*r.state, *slot.connection, ids[next++], m.sender_username);
        if (!loaded) {
          failure = std::move(loaded.error());
          break;
        }
        m.loaded = std::move(*loaded);
        const bool uploads = uploads_before_seal(m.loaded);
        read.push_back(std::move(m));
        if (uploads) break;
      }
    }
    for (auto& m : read) {
      if (is_unsent(m)) {
        auto prepare_call = prepare_for_send(r.state, m.loaded.message, m.loaded.attachments, r.leave_pending);
        if (auto prepared = co_await std::move(prepare_call); !prepared) {
          r.out.failure = std::move(prepared.error());
          co_return;
        }
      }
      r.messages.push_back(std::move(m));
    }
    if (failure) {
      r.out.failure = std::move(*failure);
      co_return;
    }
  }
}

// A direct message may go to someone who blocked the sender: each goes the one-message way.
asio::awaitable<void> send_direct_run(LockedRun& r, std::size_t first) {
  for (std::size_t i = first; i < r.messages.size(); ++i) {
    auto& m = r.messages[i];
    if (!is_unsent(m)) continue;
    auto send_call = send_one_message(r.state, m.loaded.message, m.sender_username, r.run);
    auto sent = co_await std::move(send_call);
    if (!sent) {
      auto stopping = stop_run_at(r, i, std::move(sent.error()));
      co_await std::move(stopping);
      co_return;
    }
    m.loaded.delivered = std::move(*sent);
  }
}

// The message's plaintext, with its link preview as it will be sent.
CoreResult<crypto::Bytes> frame_run_message(RunMessage& m) {
  const auto& message = m.loaded.message;
  if (message.link_preview) m.preview = core::db::link_preview_for_message(*message.link_preview, message.content);
  return messages::frame_message_plaintext(message.content, message.thread_id, m.preview, message.forward_origin);
}

// Each unsent message's plaintext, up to the first that cannot be framed.
asio::awaitable<void> frame_run_plaintexts(LockedRun& r, std::size_t first, const std::string& mls_key) {
  for (std::size_t i = first; i < r.messages.size(); ++i) {
    auto& m = r.messages[i];
    if (!is_unsent(m)) continue;
    auto filtering = keep_known_custom_emoji(r.state, m.loaded.message);
    auto filtered = co_await std::move(filtering);
    auto plaintext = filtered ? frame_run_message(m) : std::unexpected(std::move(filtered.error()));
    if (!plaintext) {
      auto stopping = stop_run_at(r, i, std::move(plaintext.error()));
      co_await std::move(stopping);
      co_return;
    }
    m.send = SealedSend{.mls_key = mls_key, .plaintext = std::move(*plaintext)};
  }
}

// Where a run stopped: the message that failed and why.
struct RunStop {
  std::size_t at = 0;
  CoreError error;
};

// A message's mention plan and signed first post, made while the message before it is posted.
struct AheadPost {
  CoreResult<MentionPlan> mentions = std::unexpected(message_unavailable());
  std::optional<CoreResult<core::PreparedDsPost>> first;
  std::chrono::steady_clock::time_point signed_at;
};

// A signature older than this is made again at the post: the service takes a request's time
// only within a window of minutes, and a post before it may have waited out retries.
constexpr std::chrono::seconds kAheadPostAge{30};

asio::awaitable<void> prepare_ahead(std::shared_ptr<core::AppState> state, const RunMessage& m, AheadPost& out) {
  auto mentions_call = plan_mentions(state, true, m.loaded.message);
  out.mentions = co_await std::move(mentions_call);
  if (!out.mentions) co_return;
  auto preparing = prepare_first_post(state, m.loaded.message, m.send,
                                      messages::push_mention_lists(true, !m.loaded.message.forward_origin,
                                                                   out.mentions->mentioned));
  out.first = co_await std::move(preparing);
  out.signed_at = std::chrono::steady_clock::now();
}

// The next unsent message of [from, to), or `to`.
std::size_t next_unsent(const std::vector<RunMessage>& messages, std::size_t from, std::size_t to) {
  while (from < to && !is_unsent(messages[from])) ++from;
  return from;
}

// Posts the sealed messages of [from, to) in order, up to the first post that fails (the
// stop is the caller's to make: the next stretch may be sealing beside these posts); the
// mention plan of each posted message goes to its place in the run. The posts go strictly one
// after another; while one is on its way the next message's post is encoded and signed.
asio::awaitable<void> post_sealed_stretch(LockedRun& r, std::size_t from, std::size_t to,
                                          std::vector<MentionPlan>& plans, std::optional<RunStop>& stop) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<AheadPost> ahead;
  for (std::size_t i = next_unsent(r.messages, from, to); i < to; i = next_unsent(r.messages, i + 1, to)) {
    auto& m = r.messages[i];
    AheadPost current;
    if (ahead) {
      current = std::move(*ahead);
      ahead.reset();
    } else {
      auto mentions_call = plan_mentions(r.state, true, m.loaded.message);
      current.mentions = co_await std::move(mentions_call);
    }
    if (current.first && std::chrono::steady_clock::now() - current.signed_at > kAheadPostAge) current.first.reset();
    CoreResult<void> posted = current.mentions ? CoreResult<void>{} : std::unexpected(std::move(current.mentions.error()));
    if (current.mentions) {
      const bool no_origin = !m.loaded.message.forward_origin;
      const std::pair first_seal{m.send.sealed.generation, m.send.sealed.epoch};
      auto posting = post_at_log_head(r.state, m.loaded.message, m.send,
                                      messages::push_mention_lists(true, no_origin, current.mentions->mentioned),
                                      std::move(current.first));
      const std::size_t next = next_unsent(r.messages, i + 1, to);
      if (next < to) {
        ahead.emplace();
        auto preparing = prepare_ahead(r.state, r.messages[next], *ahead);
        // The preparing runs on the task threads beside the post, the join on a strand (see
        // await_join: both may end at once).
        const auto executor = co_await asio::this_coro::executor;
        auto preparing_beside = core::await_beside(executor, std::move(preparing));
        auto joined = std::move(posting) && std::move(preparing_beside);
        auto both = core::await_join(std::move(joined));
        posted = co_await std::move(both);
      } else {
        posted = co_await std::move(posting);
      }
      // The log moved under the run (a member came or went): its next send catches up afresh.
      if (r.run && first_seal != std::pair{m.send.sealed.generation, m.send.sealed.epoch}) r.run->pre_seal.reset();
    }
    if (!posted) {
      stop = RunStop{.at = i, .error = std::move(posted.error())};
      co_return;
    }
    plans[i] = std::move(*current.mentions);
  }
}

// The seals of [from, to) committed when it holds an unsent message; a failure stops the run
// at the first of them.
asio::awaitable<void> seal_stretch(std::shared_ptr<core::AppState> state, const std::string& mls_key,
                                   std::span<RunMessage> messages, std::size_t from, std::size_t to,
                                   const std::string& now, std::optional<RunStop>& stop) {
  const auto stretch = messages.subspan(from, to - from);
  const auto first_unsent = std::ranges::find_if(stretch, is_unsent);
  if (first_unsent == stretch.end()) co_return;
  auto sealing = seal_run_and_store(std::move(state), mls_key, stretch, now);
  if (auto sealed = co_await std::move(sealing); !sealed)
    stop = RunStop{.at = from + static_cast<std::size_t>(first_unsent - stretch.begin()),
                   .error = std::move(sealed.error())};
}

// How many messages of a run one seal commit takes. The posts are the run's serial path: while
// one stretch is posted the next is sealed beside it, so only the first stretch's seals come
// before the first post, and each commit still comes before any of its messages leaves.
constexpr std::size_t kSealStretch = 25;

// The posted messages of [from, to) not marked yet, marked delivered in one commit, then
// announced. A mark that fails stops the run at the first of them.
asio::awaitable<void> mark_and_publish_stretch(LockedRun& r, std::size_t from, std::size_t to,
                                               const messages::PreSealState& pre_seal,
                                               const std::vector<MentionPlan>& plans, std::optional<RunStop>& stop) {
  std::vector<std::size_t> posted;
  std::vector<std::string> posted_ids;
  for (std::size_t i = from; i < to; ++i) {
    const auto& m = r.messages[i];
    if (!is_unsent(m) || m.sent_at) continue;
    posted.push_back(i);
    posted_ids.push_back(m.loaded.message.id);
  }
  if (posted.empty()) co_return;
  auto mark_call = mark_rows_sent_now(r.state, std::move(posted_ids));
  auto times = co_await std::move(mark_call);
  if (!times) {
    stop = RunStop{.at = posted.front(), .error = std::move(times.error())};
    co_return;
  }
  for (std::size_t t = 0; t < posted.size(); ++t) {
    auto& m = r.messages[posted[t]];
    m.sent_at = std::move((*times)[t]);
    auto registering = register_sent_refs(r.state, m.loaded.message, m.preview);
    co_await std::move(registering);
    publish_sent(r.state, pre_seal, m.loaded.message, m.sender_username, true, plans[posted[t]]);
  }
}

// What runs beside a stretch's posts: the next stretch sealed, then the stretch posted
// before it marked delivered, so neither commit waits on the run's serial path.
asio::awaitable<void> seal_next_and_mark_last(LockedRun& r, const messages::PreSealState& pre_seal,
                                              const std::string& now, std::size_t seal_from, std::size_t seal_to,
                                              std::size_t mark_from, std::size_t mark_to,
                                              const std::vector<MentionPlan>& plans,
                                              std::optional<RunStop>& seal_stop, std::optional<RunStop>& mark_stop) {
  if (seal_from < seal_to) {
    auto sealing = seal_stretch(r.state, pre_seal.mls_key, r.messages, seal_from, seal_to, now, seal_stop);
    co_await std::move(sealing);
  }
  if (mark_from < mark_to) {
    auto marking = mark_and_publish_stretch(r, mark_from, mark_to, pre_seal, plans, mark_stop);
    co_await std::move(marking);
  }
}

// A group's run from its first unsent message: framed, sealed a stretch a commit, posted in
// order, each stretch beside the posts of the one before it sealed and, once its own posts are
// done, marked delivered beside the posts of the next.
asio::awaitable<void> send_group_run(LockedRun& r, std::size_t first, const messages::PreSealState& pre_seal) {
  using namespace asio::experimental::awaitable_operators;
  auto checking = pre_seal_check(r.state, pre_seal, r.messages[first].loaded.message.sender_id);
  co_await std::move(checking);
  auto framing = frame_run_plaintexts(r, first, pre_seal.mls_key);
  co_await std::move(framing);
  const std::string now = api::now_rfc3339();
  const auto stretch_end = [&](std::size_t from) { return std::min(from + kSealStretch, r.messages.size()); };
  std::vector<MentionPlan> plans(r.messages.size());
  std::optional<RunStop> stop;
  std::optional<RunStop> mark_stop;
  std::size_t from = first;
  std::size_t to = stretch_end(from);
  std::size_t marked = first;  // the messages before it are marked delivered
  auto sealing = seal_stretch(r.state, pre_seal.mls_key, r.messages, from, to, now, stop);
  co_await std::move(sealing);
  while (!stop && !mark_stop && from < to) {
    const std::size_t next = stretch_end(to);
    std::optional<RunStop> next_stop;
    auto posting = post_sealed_stretch(r, from, to, plans, stop);
    if (to < next || marked < from) {
      auto beside_work = seal_next_and_mark_last(r, pre_seal, now, to, next, marked, from, plans, next_stop, mark_stop);
      const auto executor = co_await asio::this_coro::executor;
      auto work_beside = core::await_beside(executor, std::move(beside_work));
      auto joined = std::move(posting) && std::move(work_beside);
      auto both = core::await_join(std::move(joined));
      co_await std::move(both);
      if (!mark_stop) marked = from;
    } else {
      co_await std::move(posting);
    }
    // A failed post stops the run before the next stretch is posted, sealed or not.
    if (!stop) stop = std::move(next_stop);
    from = to;
    to = next;
  }
  if (mark_stop && (!stop || mark_stop->at < stop->at)) stop = std::move(mark_stop);
  if (stop) {
    auto stopping = stop_run_at(r, stop->at, std::move(stop->error));
    co_await std::move(stopping);
  }
  std::optional<RunStop> last_stop;
  auto marking = mark_and_publish_stretch(r, marked, r.messages.size(), pre_seal, plans, last_stop);
  co_await std::move(marking);
  if (last_stop) {
    auto stopping = stop_run_at(r, last_stop->at, std::move(last_stop->error));
    co_await std::move(stopping);
  }
}

// The run under its line and its messages' locks. Stops at the first message that fails,
// with the ones before it in `out.sent` and the failure in `out.failure`.
asio::awaitable<void> send_locked_run(std::shared_ptr<core::AppState> state, const std::vector<std::string>& ids,
                                      bool leave_pending, SendRun* run, RunSendOutcome& out) {
  LockedRun r{.state = std::move(state), .leave_pending = leave_pending, .run = run, .messages = {}, .out = out};
  auto loading = load_run_messages(r, ids);
  co_await std::move(loading);
  const auto first_unsent = std::ranges::find_if(r.messages, is_unsent);
  if (first_unsent != r.messages.end()) {
    const auto first = static_cast<std::size_t>(first_unsent - r.messages.begin());
    CoreResult<messages::PreSealState> pre_seal = std::unexpected(CoreError::client_outdated());
    if (!update_required(*r.state)) {
      auto pre_seal_call = catch_up_before_seal(r.state, first_unsent->loaded.message, run);
      pre_seal = co_await std::move(pre_seal_call);
    }
    if (!pre_seal) {
      auto stopping = stop_run_at(r, first, std::move(pre_seal.error()));
      co_await std::move(stopping);
    } else if (pre_seal->summary.kind == "dm") {
      auto sending = send_direct_run(r, first);
      co_await std::move(sending);
    } else {
      auto sending = send_group_run(r, first, *pre_seal);
      co_await std::move(sending);
    }
  }
  for (auto& m : r.messages) {
    if (m.loaded.delivered)
      out.sent.push_back(std::move(*m.loaded.delivered));
    else if (m.sent_at)
      out.sent.push_back(sent_row(m.loaded.message, *m.sent_at));
  }
}

}  // namespace

asio::awaitable<RunSendOutcome> outbox_run_step(std::shared_ptr<core::AppState> state,
                                                std::vector<std::string> message_ids, bool leave_pending,
                                                SendRun* run) {
  RunSendOutcome out;
  if (message_ids.empty()) co_return out;
  std::vector<ActivityGuard> activity;
  for (const auto& id : message_ids) activity.push_back(activity_guard_enter(*state, id));
  const std::string& first_id = message_ids.front();
  std::optional<std::pair<std::string, std::string>> where;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return RunSendOutcome{.sent = {}, .failure = not_signed_in()};
    auto r = message_store::read_conversation_and_sent_at(*slot.connection, first_id);
    if (!r) co_return RunSendOutcome{.sent = {}, .failure = std::move(r.error())};
    where = std::move(*r);
  }
  if (!where) co_return RunSendOutcome{.sent = {}, .failure = message_unavailable()};
  const auto& [conversation_id, sent_at] = *where;
  auto line_call = acquire_outbox_lock(state, "line:" + conversation_id);
  auto line = co_await std::move(line_call);
  auto ahead_call = deliver_line_ahead(state, conversation_id, sent_at, first_id, message_ids, run);
  if (auto ahead = co_await std::move(ahead_call); !ahead) {
    out.failure = std::move(ahead.error());
  } else {
    auto locks_call = acquire_outbox_locks(state, message_ids);
    auto locks = co_await std::move(locks_call);
    auto sending = send_locked_run(state, message_ids, leave_pending, run, out);
    co_await std::move(sending);
    auto release_call = release_outbox_locks(std::move(locks));
    co_await std::move(release_call);
  }
  auto release_call = release_outbox_lock(std::move(line));
  co_await std::move(release_call);
  co_return out;
}

namespace {

// Strict never goes direct: with no relay to use, or once the attempt's circuit did not open,
// the send ends at once with that reason (the message waits in the outbox as failed) instead
// of retrying a road that is closed.
asio::awaitable<std::optional<CoreError>> refuse_strict_send(std::shared_ptr<core::AppState> state,
                                                             std::string message_id, bool after_attempt) {
  auto refusal = core::strict_send_refusal(core::overlay_route(*state), after_attempt);
  if (!refusal) co_return std::nullopt;
  core::diag_logf("[outbox] delivery of {} refused: {}", message_id, *refusal);
  auto fail_mark_call = mark_send_state(state, message_id, "failed");
  co_await std::move(fail_mark_call);
  co_return CoreError::message(std::move(*refusal));
}

}  // namespace

asio::awaitable<CoreResult<message_store::MessageRow>> send_with_retries(std::shared_ptr<core::AppState> state,
                                                          std::string message_id,
                                                          std::optional<std::string> sender_username,
                                                          RetryOptions options) {
  auto activity = activity_guard_enter(*state, message_id);
  auto in_flight = outbox_in_flight_enter(state, message_id);
  auto pending_mark_call = mark_send_state(state, message_id, "pending");
  co_await std::move(pending_mark_call);
  const auto delays = outbox_retry_delays();
  auto refusing_call = refuse_strict_send(state, message_id, false);
  if (auto refused = co_await std::move(refusing_call)) co_return std::unexpected(std::move(*refused));
  for (std::size_t attempt = 0;; ++attempt) {
    const bool delay_left = attempt < delays.size();
    auto call = outbox_step(state, message_id, sender_username, delay_left);
    auto outcome = co_await std::move(call);
    if (outcome) co_return outcome;
    if (!core::is_permanent_failure(outcome.error()) && !is_simulated_process_death(outcome.error()) &&
        !file_key_wait_contains(*state, message_id)) {
      auto refused_call = refuse_strict_send(state, message_id, true);
      if (auto refused = co_await std::move(refused_call)) co_return std::unexpected(std::move(*refused));
    }
    if (!delay_left) co_return outcome;
    const CoreError& error = outcome.error();
    if (file_key_wait_contains(*state, message_id) || core::is_permanent_failure(error) ||
        is_simulated_process_death(error))
      co_return outcome;
    if (!core::is_transient_error(error) || has_no_default_route(options.probe())) {
      auto fail_mark_call = mark_send_state(state, message_id, "failed");
      co_await std::move(fail_mark_call);
      co_return outcome;
    }
    const auto delay = delays[attempt];
    core::diag_logf("[outbox] delivery of {} failed ({}); trying again in {}s", message_id, error.display(),
                    delay.count());
    auto retry_wait =
        wait_before_retry(state, std::chrono::duration_cast<std::chrono::milliseconds>(delay), error, options);
    co_await std::move(retry_wait);
  }
}

asio::awaitable<void> wait_before_retry(std::shared_ptr<core::AppState> state, std::chrono::milliseconds delay,
                                        const CoreError& error, const RetryOptions& options) {
  auto sleep = core::outbox_slots(*state).clock().sleep;
  if (!core::is_unanswered_request(error) || !options.server_reachable) {
    auto wait = sleep(delay);
    co_await std::move(wait);
    co_return;
  }
  // The server gave no answer: it may be down. Rather than sleeping through its return, the
  // wait looks at it every kServerBackCheck and ends once it was seen down and is up again.
  // A server that takes connections all along (it answered nothing for another reason)
  // gets the whole delay, as any other failure does.
  bool seen_down = false;
  for (auto waited = std::chrono::milliseconds::zero(); waited < delay;) {
    const auto asked = std::chrono::steady_clock::now();
    auto look = options.server_reachable(state);
    const bool up = co_await std::move(look);
    if (up && seen_down) {
      core::diag_logf("[outbox] the server takes connections again; trying now");
      co_return;
    }
    seen_down = seen_down || !up;
    waited += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (waited >= delay) break;
    const auto step = std::min(kServerBackCheck, delay - waited);
    auto wait = sleep(step);
    co_await std::move(wait);
    waited += step;
  }
}

}  // namespace venlox::engine::outbox
