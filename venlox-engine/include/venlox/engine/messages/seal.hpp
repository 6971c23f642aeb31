#pragma once
// Sealing a plaintext as an MLS application message of a conversation's group, the body
// of a control envelope's post, and the record of envelopes this device posted (under the
// sealed sender nothing on an envelope says who sent it, and a device cannot open its own
// MLS messages, so the ingest needs this record to tell its own envelopes from lost ones).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/envelope_binding.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::messages {

struct SealedMessage {
  crypto::Bytes ciphertext;  // the serialised MLS message
  std::string sent_at;       // RFC 3339 UTC, "+00:00"
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
};

// What a serialised MLS message says about where it was sealed: its group id split at the
// last "#g" (invalid UTF-8 replaced) and its epoch.
struct MessageLineage {
  std::string conversation_id;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  friend bool operator==(const MessageLineage&, const MessageLineage&) = default;
};
// None when the bytes are not an MLS message with a group id and an epoch.
std::optional<MessageLineage> read_message_lineage(crypto::ByteView message);

// Seals `plaintext` in the group of `conversation_id` (its MLS key) at its stored
// generation, with the envelope's fields bound as the message's authenticated data. A
// binding without a sent time takes the time of sealing, which the result then carries;
// otherwise the result carries the binding's. The advanced sending ratchet is committed to
// the database before this returns, so the ciphertext can never leave with a key that a
// crash would hand out again. The caller holds the conversation's group lock and the
// database slot for the whole call.
// Errors: "MLS group not initialized for conversation {}" for any group that cannot seal,
// "sealed envelope for {} has no readable MLS lineage".
core::CoreResult<SealedMessage> seal_application_message(core::db::Connection& db, core::SignerCache& signers,
                                                         std::string_view conversation_id, crypto::ByteView plaintext,
                                                         EnvelopeBinding binding);

// The two halves of seal_application_message, for a unit of work that seals several
// messages of one conversation in a row: the group and its signer loaded once, then each
// seal advancing the loaded group as it advances the stored one. Same errors.
core::CoreResult<mls::ReadyGroup> load_group_for_sealing(core::db::Connection& db, core::SignerCache& signers,
                                                         std::string_view conversation_id);
core::CoreResult<SealedMessage> seal_with_loaded_group(core::db::Connection& db, mls::ReadyGroup& ready,
                                                       std::string_view conversation_id, crypto::ByteView plaintext,
                                                       EnvelopeBinding binding);

// The group lock of `mls_key`, then the database slot, then the seal; both released in
// the opposite order whatever the outcome. No database: not_signed_in.
core::asio::awaitable<core::CoreResult<SealedMessage>> seal_under_group_lock(std::shared_ptr<core::AppState> state,
                                                                             std::string mls_key,
                                                                             crypto::Bytes plaintext,
                                                                             EnvelopeBinding binding);

// What a control envelope (a receipt, a redaction) binds: its conversation, id and kind
// "message", no reply or target, and the time it is sealed at.
EnvelopeBinding control_envelope_binding(std::string conversation_id, std::string envelope_id);

// The post of a control envelope (a receipt or a delete): sealed sender, no reply, no one
// to notify, no mentions.
core::SendEnvelopeRequest control_envelope_request(std::string envelope_id, std::string conversation_id,
                                                   const SealedMessage& sealed,
                                                   std::optional<std::string> delete_token_hash);

enum class KnownEnvelopeKind : std::uint8_t { own, opened };
std::string_view known_envelope_kind_name(KnownEnvelopeKind kind);  // "own", "opened"

// Records the envelope id once; an id already recorded keeps its first row. A database
// error is logged "[loss] could not record {} envelope {}: {}" and never fails the caller.
void remember_known_envelope(core::db::Connection& db, std::string_view envelope_id, KnownEnvelopeKind kind);

}  // namespace venlox::engine::messages
