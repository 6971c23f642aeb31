/*
 * Decides whether an incoming envelope may go on to be opened, by comparing its fields with the
 * binding carried in the MLS message's authenticated data and by checking its ids and time. An
 * envelope without a binding is still accepted if its own fields pass, but is marked as having its
 * time from the service. A refusal names the field and the reason; refuse_envelope turns it into
 * an open failure and keeps repeated refusals of the same id from filling the log.
 */
#include "venlox/engine/messages/envelope_checks.hpp"

#include <mutex>

#include <fmt/core.h>

#include <grovekit/framing.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/engine/messages/envelope_binding.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::messages {

namespace {

EnvelopeRefusal refusal(std::string field, std::string reason) { return {std::move(field), std::move(reason)}; }

// The authenticated data of a serialised MLS message; empty when it does not decode (the
// open then fails on its own).
crypto::Bytes authenticated_data_of(crypto::ByteView mls_message) {
  auto decoded =
      grovekit::decode_exact_with(mls_message, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!decoded) return {};
  if (const auto* priv = std::get_if<grovekit::PrivateMessage>(&decoded->body)) return priv->authenticated_data;
  if (const auto* pub = std::get_if<grovekit::PublicMessage>(&decoded->body)) return pub->content.authenticated_data;
  return {};
}

// Compares instants, not spellings: 12:00:00Z equals 14:00:00+02:00 on the same day. Two texts
// that do not parse count as different, even when they are identical.
bool same_instant(std::string_view a, std::string_view b) {
  auto x = api::parse_rfc3339(a);
  auto y = api::parse_rfc3339(b);
  return x && y && *x == *y;
}

// The first envelope field whose copy differs from the sealed one.
std::optional<std::string_view> differing_field(std::string_view conversation_id, const IncomingEnvelope& envelope,
                                                const EnvelopeBinding& sealed) {
  if (conversation_id != sealed.conversation_id) return "conversation_id";
  if (envelope.id != sealed.envelope_id) return "id";
  if (envelope.kind != sealed.kind) return "kind";
  if (envelope.reply_to_id != sealed.reply_to_id) return "reply_to_id";
  if (envelope.target_message_id != sealed.target_message_id) return "target_message_id";
  if (!same_instant(envelope.sent_at, sealed.sent_at)) return "sent_at";
  return std::nullopt;
}

std::optional<EnvelopeRefusal> check_message_id_field(std::string_view field, std::string_view id) {
  if (message_store::check_message_id(id)) return std::nullopt;
  return refusal(std::string(field), "not a message id");
}

std::optional<EnvelopeRefusal> check_sent_at(std::string_view sent_at, api::UtcNanos now) {
  auto at = api::parse_rfc3339(sent_at);
  if (!at) return refusal("sent_at", "not a time");
  // Both limits are exclusive, so a time exactly kSentAtAhead after now or kSentAtBehind before it
  // still passes.
  if (*at > now + kSentAtAhead) return refusal("sent_at", "more than an hour ahead of this device's clock");
  if (*at < now - kSentAtBehind) return refusal("sent_at", "more than five years before this device's clock");
  return std::nullopt;
}

// At most 40 printable bytes of an id, so a huge or hostile id cannot flood or garble the log.
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out;
  // Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own question
  // mark.
  for (char c : text.substr(0, kShown)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  // The size is that of the whole text: a 100-byte id shows its first 40 bytes and then the count
  // 100.
  if (text.size() > kShown) out += fmt::format("\u2026 ({} bytes)", text.size());
  return out;
}

}  // namespace

// Stops at the first field that fails, in the order id, reply, target, time. An unset optional id
// is skipped, but one that is present must be a valid message id.
std::optional<EnvelopeRefusal> check_envelope_ids_and_time(const IncomingEnvelope& envelope, api::UtcNanos now) {
  if (auto refused = check_message_id_field("id", envelope.id)) return refused;
  if (envelope.reply_to_id) {
    if (auto refused = check_message_id_field("reply_to_id", *envelope.reply_to_id)) return refused;
  }
  if (envelope.target_message_id) {
    if (auto refused = check_message_id_field("target_message_id", *envelope.target_message_id)) return refused;
  }
  return check_sent_at(envelope.sent_at, now);
}

EnvelopeCheck check_incoming_envelope(std::string_view conversation_id, const IncomingEnvelope& envelope,
                                      crypto::ByteView mls_message, api::UtcNanos now) {
  auto bound = decode_envelope_binding(authenticated_data_of(mls_message));
  if (!bound) return refusal("binding", bound.error());
  // *bound is empty when the message carries no binding; then sent_at remains the envelope's own
  // and time_from_service is true.
  CheckedEnvelope checked{.sent_at = envelope.sent_at, .time_from_service = !*bound};
  if (*bound) {
    if (auto field = differing_field(conversation_id, envelope, **bound))
      return refusal(std::string(*field), "differs from what the sender sealed");
    // Keeps the sealed spelling of the time, which may differ from the envelope's although both
    // name the same instant.
    checked.sent_at = (*bound)->sent_at;
  }
  // A bound time was found the same instant as the copy's, so the copy's time stands for it.
  if (auto refused = check_envelope_ids_and_time(envelope, now)) return *refused;
  return checked;
}

OpenOutcome refuse_envelope(std::string_view conversation_id, const IncomingEnvelope& envelope,
                            const EnvelopeRefusal& refused, DecryptFailureLog* failure_log) {
  // Without a failure log there is nothing to remember by, so each refusal is written out.
  bool new_line = true;
  if (failure_log) {
    std::lock_guard lock(failure_log->mutex);
    auto& last = failure_log->last;
    // Real ids are 26 bytes; a longer one is remembered by its start.
    const std::string key = envelope.id.substr(0, 64);
    auto it = last.find(key);
    // An id last remembered with another reason is logged again, since the refusal is news for it.
    new_line = it == last.end() || it->second != stores::OpenReason::refused;
    if (new_line) {
      // The map holds at most 4096 entries: a new id arriving at that size empties it first, after
      // which an id seen before can be logged once more.
      if (it == last.end() && last.size() > 4095) last.clear();
      last[key] = stores::OpenReason::refused;
    }
  }
  if (new_line)
    core::diag_logf("[ingest] {}: {} {} refused \u2014 {}: {}", conversation_id, shown(envelope.kind),
                    shown(envelope.id), refused.field, refused.reason);
  return stores::OpenFailure{stores::OpenReason::refused, std::nullopt, std::nullopt};
}

}  // namespace venlox::engine::messages
