// Opening one envelope against the local group and applying what it carries.
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include <grovekit/framing.hpp>
#include <grovekit/incoming.hpp>

#include "venlox/app_manifest/origin.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/messages/envelope_checks.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/messages/ingest_kinds.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/messages/opened_payload.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/tree_members.hpp"
#include "venlox/engine/stores/message_changes.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"
#include "venlox/engine/stores/undecryptable_rows.hpp"
#include "venlox/text/utf8.hpp"
#include "engine_common.hpp"

namespace venlox::engine::messages {

namespace {

using stores::MlsPosition;
using stores::OpenFailure;
using stores::OpenReason;

// Records that this device opened the envelope, so later passes skip it.
void remember_opened(core::db::Connection& db, std::string_view envelope_id) {
  remember_known_envelope(db, envelope_id, KnownEnvelopeKind::opened);
}

MlsPosition group_position(const grovekit::MlsGroup& group) {
  const std::string id(group.group_id().begin(), group.group_id().end());
  return {mls::parse_mls_group_id(id).generation, group.epoch()};
}

OpenReason classify(const grovekit::ProcessMessageError& e) {
  using E = grovekit::ProcessMessageError;
  switch (e.kind) {
    case E::Storage: return OpenReason::storage_error;
    case E::IncompatibleWireFormat: return OpenReason::wrong_wire_format;
    case E::GroupState: return OpenReason::evicted;
    case E::Validation: break;
    default: return OpenReason::unclassified;
  }
  const auto* check = e.wrapped<grovekit::MessageCheckError>();
  if (!check) return OpenReason::unclassified;
  using C = grovekit::MessageCheckError;
  switch (check->kind) {
    case C::WrongGroupId: return OpenReason::group_id_mismatch;
    case C::WrongEpoch: return OpenReason::wrong_epoch;
    case C::UnknownSender: return OpenReason::unknown_sender;
    case C::WrongWireFormat: return OpenReason::wrong_wire_format;
    case C::InvalidSignature: return OpenReason::invalid_signature;
    case C::NoPastEpochData: return OpenReason::no_past_epoch_data;
    case C::OpenMessage: break;
    default: return OpenReason::unclassified;
  }
  const auto* open = check->wrapped<grovekit::OpenMessageError>();
  if (!open) return OpenReason::unclassified;
  using O = grovekit::OpenMessageError;
  switch (open->kind) {
    case O::AeadError: return OpenReason::aead_failure;
    case O::WrongWireFormat: return OpenReason::wrong_wire_format;
    case O::MalformedContent: return OpenReason::malformed_content;
    case O::RatchetSecret: break;
    default: return OpenReason::unclassified;
  }
  const auto* ratchet = open->wrapped<grovekit::RatchetSecretError>();
  if (!ratchet) return OpenReason::unclassified;
  using R = grovekit::RatchetSecretError;
  switch (ratchet->kind) {
    case R::SecretReuseError: return OpenReason::secret_reuse;
    case R::TooDistantInThePast: return OpenReason::too_distant_in_the_past;
    case R::TooDistantInTheFuture: return OpenReason::generation_too_far_in_the_future;
    default: return OpenReason::unclassified;
  }
}

struct Decrypted {
  crypto::Bytes plaintext;
  std::string sender;
};
using DecryptResult = std::variant<Decrypted, OpenFailure>;

DecryptResult decrypt_envelope(core::db::Connection& db, grovekit::MlsGroup& group, crypto::ByteView bytes) {
  const MlsPosition at_group = group_position(group);
  auto message = grovekit::decode_exact_with(bytes, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!message) return OpenFailure{OpenReason::malformed_bytes, std::nullopt, at_group};
  const grovekit::Bytes* message_group = nullptr;
  std::uint64_t message_epoch = 0;
  if (const auto* priv = std::get_if<grovekit::PrivateMessage>(&message->body)) {
    message_group = &priv->group_id;
    message_epoch = priv->epoch;
  } else if (const auto* pub = std::get_if<grovekit::PublicMessage>(&message->body)) {
    message_group = &pub->content.group_id;
    message_epoch = pub->content.epoch;
  } else {
    return OpenFailure{OpenReason::not_a_protocol_message, std::nullopt, at_group};
  }
  const auto message_lineage = mls::parse_mls_group_id(std::string(message_group->begin(), message_group->end()));
  const MlsPosition at_message{message_lineage.generation, message_epoch};
  if (*message_group != group.group_id()) {
    const auto ours = mls::parse_mls_group_id(std::string(group.group_id().begin(), group.group_id().end()));
    const auto reason = ours.conversation_id == message_lineage.conversation_id ? OpenReason::foreign_lineage
                                                                                 : OpenReason::group_id_mismatch;
    return OpenFailure{reason, at_message, at_group};
  }
  mls::MlsKvStorage storage(db);
  auto processed = grovekit::process_message(group, storage, *message);
  if (!processed) return OpenFailure{classify(processed.error()), at_message, at_group};
  if (std::holds_alternative<grovekit::OwnMessage>(processed->content))
    return OpenFailure{OpenReason::own_envelope, at_message, at_group};
  const auto* data = std::get_if<grovekit::ApplicationData>(&processed->content);
  if (!data) return OpenFailure{OpenReason::not_an_application_message, at_message, at_group};
  return Decrypted{data->data, mls::credential_user_id(processed->credential.serialized_credential_content)};
}

OpenOutcome report_open_failure(std::string_view conversation_id, const IncomingEnvelope& envelope,
                                const OpenFailure& failure, DecryptFailureLog* failure_log) {
  if (failure.reason == OpenReason::own_envelope) return Opened{};
  // A reused generation is a replay, which the batch drops with a line of its own.
  if (failure.reason == OpenReason::secret_reuse) return failure;
  bool new_line = true;
  if (failure_log) {
    auto& log = *failure_log;
    new_line = false;
    std::lock_guard lock(log.mutex);
    auto it = log.last.find(envelope.id);
    if (it == log.last.end() || it->second != failure.reason) {
      if (it == log.last.end() && log.last.size() > 4095) log.last.clear();
      log.last[envelope.id] = failure.reason;
      new_line = true;
    }
  }
  if (new_line) {
    core::diag_logf("[decrypt] {}: {} {} would not open \u2014 {}", conversation_id, envelope.kind, envelope.id,
                    stores::open_failure_text(failure));
  }
  return failure;
}

// A write of what an opened envelope carries that failed: logged, and answered as a
// storage error, so the envelope's savepoint rolls back (its opened mark included) and
// the envelope is tried again instead of being remembered as done.
OpenFailure write_failed(const EnvelopeItem& item, const MlsPosition& at_group, std::string_view what,
                         const core::CoreError& error) {
  core::diag_logf("[ingest] {}: {} {} opened but its {} would not store: {}", item.conversation_id,
                  item.envelope.kind, item.envelope.id, what, error.display());
  return OpenFailure{OpenReason::storage_error, std::nullopt, at_group};
}

// An edit envelope, opened and handed to the handler registered for edits. One that names no
// target changes nothing and is not opened.
OpenOutcome open_edit(core::db::Connection& db, grovekit::MlsGroup& group, const EnvelopeItem& item,
                      const IngestKindHandler& handler, const OpenContext& context) {
  const auto& envelope = item.envelope;
  if (!envelope.target_message_id) return Opened{};
  const MlsPosition at_group = group_position(group);
  auto decrypted = decrypt_envelope(db, group, item.mls_message);
  if (auto* failure = std::get_if<OpenFailure>(&decrypted))
    return report_open_failure(item.conversation_id, envelope, *failure, context.failure_log);
  auto& opened = std::get<Decrypted>(decrypted);
  remember_opened(db, envelope.id);
  const OpenedPayload payload = read_framed_plaintext(opened.plaintext);
  if (auto applied = handler.apply(db, OpenedEnvelope{item, opened.sender, payload, context}); !applied)
    return write_failed(item, at_group, handler.name, applied.error());
  return Opened{};
}

// A message that carries more than a message may (eleven attachments, a size or a width out
// of range) came from no sender that keeps the bounds: it is shown as a message that could
// not be read, with the reason kept for the diagnostics, never stored as sent.
OpenOutcome keep_out_of_bounds(core::db::Connection& db, const MlsPosition& at_group, const EnvelopeItem& item,
                               const CheckedEnvelope& checked, const std::string& sender, const std::string& fault) {
  const auto& envelope = item.envelope;
  core::diag_logf("[ingest] {}: message {} from {} carries more than a message may ({}) \u2014 kept as unreadable",
                  item.conversation_id, envelope.id, sender, fault);
  stores::write_kept_placeholder(db, stores::KeptPlaceholder{item.conversation_id, envelope.id, sender, checked.sent_at,
                                                             envelope.reply_to_id, crypto::Bytes{},
                                                             stores::LossReason::failed,
                                                             OpenFailure{OpenReason::malformed_content, std::nullopt, at_group}});
  remember_opened(db, envelope.id);
  return Opened{};
}

// The local row an imported message replies to: the newest undeleted row of this conversation
// and sender that carries the source id the origin names. None when there is none, or when the
// lookup fails (the message is still stored, only without its reply).
std::optional<std::string> origin_reply_target(core::db::Connection& db, std::string_view conversation_id,
                                               std::string_view source_id, std::string_view sender) {
  auto found = message_store::row_of_origin_source(db, conversation_id, source_id, sender);
  if (!found) return std::nullopt;
  return std::move(*found);
}

OpenOutcome store_chat_message(core::db::Connection& db, const MlsPosition& at_group, const EnvelopeItem& item,
                               const CheckedEnvelope& checked, const std::string& sender, const FramedMessage& framed,
                               const OpenContext& context) {
  const auto& envelope = item.envelope;
  if (!text::is_valid_utf8(framed.body)) return Opened{};
  if (auto fault = content_bounds_fault(framed.body)) return keep_out_of_bounds(db, at_group, item, checked, sender, *fault);
  const auto preview = received_link_preview_json(framed);
  // An origin is kept only when it decodes and its sender may carry one, and then as its own
  // encoding (keys the record does not know are gone); any other leaves both columns NULL and
  // the message stored as the sender's own.
  std::optional<std::string> forward_origin;
  std::optional<std::string> origin_source_id;
  std::optional<std::string> reply_to = envelope.reply_to_id;
  if (framed.forward_origin) {
    auto origin = app_manifest::decode_message_origin(*framed.forward_origin);
    if (origin && !may_carry_origin(context.origin_carriers, sender)) {
      core::diag_logf("[ingest] {}: message {} from {} names an author on {}, but its sender is neither an admin "
                      "nor a bot of the group \u2014 the origin is dropped",
                      item.conversation_id, envelope.id, sender, origin->source);
      origin.reset();
    }
    if (origin) {
      forward_origin = app_manifest::encode_message_origin(*origin);
      origin_source_id = origin->message_id;
      if (!reply_to && origin->reply_to) reply_to = origin_reply_target(db, item.conversation_id, *origin->reply_to, sender);
    }
  }
  // The heal of a placeholder only happens inside the envelope's own conversation; an id
  // held by another conversation's row is left alone and this envelope stores nothing.
  auto stored = message_store::store_opened_message(
      db, message_store::OpenedMessageRow{.id = envelope.id,
                                          .conversation_id = item.conversation_id,
                                          .sender_id = sender,
                                          .ciphertext = item.mls_message,
                                          .content = framed.body,
                                          .reply_to_id = reply_to,
                                          .thread_id = framed.thread_id,
                                          .sent_at = checked.sent_at,
                                          .link_preview = preview,
                                          .forward_origin = forward_origin,
                                          .origin_source_id = origin_source_id,
                                          .sent_at_from_service = checked.time_from_service});
  if (!stored) return write_failed(item, at_group, "row", stored.error());
  if (!*stored) return Opened{};
  // A healed placeholder no longer has a reason it did not open (none is kept for a new row).
  stores::forget_undecryptable_reason(db, envelope.id);
  auto applied = stores::pending_change::apply(db, envelope.id, item.conversation_id);
  if (!applied)
    core::diag_logf("[ingest] {}: pending changes for {} not applied: {}", item.conversation_id, envelope.id,
                    applied.error().display());
  if (sender == context.own_user_id) return Opened{};
  // A row that is deleted once stored (a healed placeholder that was already tombstoned, or
  // a delete that waited for it) is nothing new to show and owes no receipt. Only when the
  // waiting changes did not apply is the row read again to know.
  bool deleted = **stored != 0 || (applied && *applied == stores::pending_change::Applied::deleted);
  if (!applied) {
    auto now_deleted = message_store::message_deleted(db, envelope.id);
    deleted = deleted || (now_deleted && *now_deleted);
  }
  if (deleted) return Opened{};
  if (context.receipt_flag) stores::owe_delivered_receipt(db, item.conversation_id, envelope.id);
  return Opened{envelope.id};
}

OpenOutcome open_message(core::db::Connection& db, grovekit::MlsGroup& group, const EnvelopeItem& item,
                         const CheckedEnvelope& checked, const OpenContext& context) {
  const auto& envelope = item.envelope;
  const MlsPosition at_group = group_position(group);
  auto decrypted = decrypt_envelope(db, group, item.mls_message);
  if (auto* failure = std::get_if<OpenFailure>(&decrypted))
    return report_open_failure(item.conversation_id, envelope, *failure, context.failure_log);
  auto& opened = std::get<Decrypted>(decrypted);
  const auto payload = read_opened_payload(opened.plaintext);
  const auto kind = ingest_kind_of(payload);
  const IngestKindHandler* handler = kind ? handler_for(context.kinds, *kind) : nullptr;
  if (!handler) {
    const auto* framed = std::get_if<FramedMessage>(&payload);
    if (framed) return store_chat_message(db, at_group, item, checked, opened.sender, *framed, context);
    // A tagged payload nobody applies is read as a chat message, as an unknown tag is.
    return store_chat_message(db, at_group, item, checked, opened.sender, read_framed_plaintext(opened.plaintext),
                              context);
  }
  remember_opened(db, envelope.id);
  auto cleared = message_store::delete_placeholder(db, envelope.id, item.conversation_id);
  if (!cleared) return write_failed(item, at_group, "placeholder removal", cleared.error());
  if (*cleared != 0) stores::forget_undecryptable_reason(db, envelope.id);
  if (auto applied = handler->apply(db, OpenedEnvelope{item, opened.sender, payload, context}); !applied)
    return write_failed(item, at_group, handler->name, applied.error());
  return Opened{};
}

}  // namespace

OpenOutcome open_envelope(core::db::Connection& db, grovekit::MlsGroup& group, const EnvelopeItem& item,
                          const OpenContext& context) {
  const bool edit = item.envelope.kind == "edit";
  if (!edit && item.envelope.kind != "message") return Opened{};
  // An edit nobody applies is a kind this ingest does not know.
  const IngestKindHandler* edit_handler = edit ? handler_for(context.kinds, IngestKind::edit) : nullptr;
  if (edit && !edit_handler) return Opened{};
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto checked = check_incoming_envelope(item.conversation_id, item.envelope, item.mls_message, now);
  if (const auto* refused = std::get_if<EnvelopeRefusal>(&checked))
    return refuse_envelope(item.conversation_id, item.envelope, *refused, context.failure_log);
  if (edit) return open_edit(db, group, item, *edit_handler, context);
  return open_message(db, group, item, std::get<CheckedEnvelope>(checked), context);
}

std::optional<crypto::Bytes> decode_mls_ciphertext(std::string_view ciphertext) {
  if (ciphertext.size() < 4 || ciphertext.substr(0, 4) != "mls:" || ciphertext.size() % 2 != 0) return std::nullopt;
  const std::string_view hex = ciphertext.substr(4);
  crypto::Bytes out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string encode_mls_ciphertext(crypto::ByteView message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "mls:";
  out.reserve(4 + message.size() * 2);
  for (auto b : message) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace venlox::engine::messages
