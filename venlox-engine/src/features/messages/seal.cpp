/*
 * Encrypts a plaintext as an MLS application message and prepares the envelope that carries it.
 * seal_under_group_lock takes the group lock and then the database, loads the group at its stored
 * generation, and seals with the envelope binding as authenticated data. The sealed result reports
 * the time, generation and epoch that control_envelope_request copies into the request. Known
 * envelope ids are recorded separately, with a kind of "own" or "opened".
 */
#include "venlox/engine/messages/seal.hpp"

#include <chrono>

#include <fmt/format.h>

#include "grovekit/application_message.hpp"
#include "grovekit/framing.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::messages {

namespace {

core::CoreError not_initialized(std::string_view conversation_id) {
  return core::CoreError::message(fmt::format("MLS group not initialized for conversation {}", conversation_id));
}

}  // namespace

// Reads the group and epoch from the message framing, without decrypting. Private and public
// messages carry both; other message bodies give no lineage.
std::optional<MessageLineage> read_message_lineage(crypto::ByteView message) {
  auto decoded =
      grovekit::decode_exact_with(message, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!decoded) return std::nullopt;
  const grovekit::Bytes* group_id = nullptr;
  std::uint64_t epoch = 0;
  if (const auto* p = std::get_if<grovekit::PrivateMessage>(&decoded->body)) {
    group_id = &p->group_id;
    epoch = p->epoch;
  } else if (const auto* m = std::get_if<grovekit::PublicMessage>(&decoded->body)) {
    group_id = &m->content.group_id;
    epoch = m->content.epoch;
  } else {
    return std::nullopt;
  }
  // The epoch is unsigned on the wire but kept as a signed 64-bit number, so a value above
  // INT64_MAX is refused instead of turning negative.
  if (epoch > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  mls::ParsedGroupId parsed = mls::parse_mls_group_id(text::utf8_lossy(*group_id));
  return MessageLineage{.conversation_id = std::move(parsed.conversation_id),
                        .generation = parsed.generation,
                        .epoch = static_cast<std::int64_t>(epoch)};
}

core::CoreResult<mls::ReadyGroup> load_group_for_sealing(core::db::Connection& db, core::SignerCache& signers,
                                                         std::string_view conversation_id) {
  const std::int64_t generation = mls::load_mls_generation(db, conversation_id);
  auto ready = mls::require_mls_group(db, signers, conversation_id, generation);
  // The cause of the failure is replaced by one "not initialized" error, so callers see the same
  // error whatever kept the group from loading.
  if (!ready) return std::unexpected(not_initialized(conversation_id));
  return ready;
}

core::CoreResult<SealedMessage> seal_with_loaded_group(core::db::Connection& db, mls::ReadyGroup& ready,
                                                       std::string_view conversation_id, crypto::ByteView plaintext,
                                                       EnvelopeBinding binding) {
  // The time is settled before the binding is encoded, so the authenticated data and the returned
  // sent_at hold the same value. A time the caller has set is kept.
  if (binding.sent_at.empty()) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    binding.sent_at = mls::to_rfc3339(now);
  }
  // Must be set before create_message, which authenticates the group's aad along with the
  // ciphertext.
  ready.group.aad = encode_envelope_binding(binding);
  mls::MlsKvStorage storage(db);
  // The new ratchet state is stored inside create_message, before the bytes exist.
  auto message = grovekit::create_message(ready.group, storage, *ready.signer, plaintext);
  if (!message) return std::unexpected(not_initialized(conversation_id));
  auto encoded = grovekit::encode_mls_message(*message);
  // From here on a failure leaves the advanced ratchet state stored; a retry seals with the next
  // state and does not reuse this one.
  if (!encoded) return std::unexpected(not_initialized(conversation_id));
  // Generation and epoch are read back from the encoded bytes, so they describe the message that
  // is really sent and not what the caller assumed about the group.
  auto lineage = read_message_lineage(*encoded);
  if (!lineage) {
    return std::unexpected(
        core::CoreError::message(fmt::format("sealed envelope for {} has no readable MLS lineage", conversation_id)));
  }
  return SealedMessage{.ciphertext = std::move(*encoded),
                       .sent_at = std::move(binding.sent_at),
                       .generation = lineage->generation,
                       .epoch = lineage->epoch};
}

core::CoreResult<SealedMessage> seal_application_message(core::db::Connection& db, core::SignerCache& signers,
                                                         std::string_view conversation_id, crypto::ByteView plaintext,
                                                         EnvelopeBinding binding) {
  auto ready = load_group_for_sealing(db, signers, conversation_id);
  if (!ready) return std::unexpected(std::move(ready.error()));
  return seal_with_loaded_group(db, *ready, conversation_id, plaintext, std::move(binding));
}

core::asio::awaitable<core::CoreResult<SealedMessage>> seal_under_group_lock(std::shared_ptr<core::AppState> state,
                                                                             std::string mls_key,
                                                                             crypto::Bytes plaintext,
                                                                             EnvelopeBinding binding) {
  // The group lock comes before the database lock, and code that needs both should keep that
  // order, since the reverse could deadlock. Both stay held through loading, sealing and storing,
  // so no other holder can step the same ratchet in between.
  auto lock_call = mls::with_group_lock(*state, mls_key);
  auto group_lock = co_await std::move(lock_call);
  if (!group_lock) co_return std::unexpected(std::move(group_lock.error()));
  auto& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  // Tested under the lock; a missing connection is reported as not signed in.
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return seal_application_message(*slot.connection, state->ds().signers, mls_key, plaintext, std::move(binding));
}

// Leaves sent_at empty, so seal_with_loaded_group fills in the current time.
EnvelopeBinding control_envelope_binding(std::string conversation_id, std::string envelope_id) {
  return EnvelopeBinding{.conversation_id = std::move(conversation_id),
                         .envelope_id = std::move(envelope_id),
                         .kind = "message",
                         .reply_to_id = std::nullopt,
                         .target_message_id = std::nullopt,
                         .sent_at = {}};
}

// The ids should be those given to the binding, because the binding is authenticated inside the
// ciphertext. The sender field holds the sealed-sender constant instead of a user id.
core::SendEnvelopeRequest control_envelope_request(std::string envelope_id, std::string conversation_id,
                                                   const SealedMessage& sealed,
                                                   std::optional<std::string> delete_token_hash) {
  return core::SendEnvelopeRequest{.id = std::move(envelope_id),
                                   .conversation_id = std::move(conversation_id),
                                   .sender_id = std::string(core::kSealedSender),
                                   .ciphertext = core::hex_lower(sealed.ciphertext),
                                   .reply_to_id = std::nullopt,
                                   .sent_at = sealed.sent_at,
                                   .sealed = 1,
                                   .push_to = std::nullopt,
                                   .push_mentions = std::nullopt,
                                   .generation = sealed.generation,
                                   .epoch = sealed.epoch,
                                   .delete_token_hash = std::move(delete_token_hash)};
}

std::string_view known_envelope_kind_name(KnownEnvelopeKind kind) {
  return kind == KnownEnvelopeKind::own ? "own" : "opened";
}

void remember_known_envelope(core::db::Connection& db, std::string_view envelope_id, KnownEnvelopeKind kind) {
  const std::string_view name = known_envelope_kind_name(kind);
  // On a key conflict the existing row stays as it is, so repeating the call is harmless. A failed
  // write is logged and not returned, and the caller goes on.
  auto written = db.execute("INSERT OR IGNORE INTO known_envelope (id, kind) VALUES (?1, ?2)", {envelope_id, name});
  if (!written) core::diag_logf("[loss] could not record {} envelope {}: {}", name, envelope_id, written.error().display());
}

}  // namespace venlox::engine::messages
