#pragma once
// What the envelope ingest keeps in the account database besides the messages themselves:
// whether an envelope was already handled, the changes (edits, redactions, tombstones)
// parked until the message they target arrives, the placeholder of a message this device
// can never open, and why an envelope did not open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::stores {

// A real (readable) row of this id exists; a loss placeholder does not count. Errors: false.
bool message_already_opened(core::db::Connection& db, std::string_view message_id);
// The envelope id is recorded in `known_envelope`. Errors: false.
bool is_known_envelope(core::db::Connection& db, std::string_view envelope_id);

// The SHA-256 of a sealed MLS message: how a copy of it under another envelope id is known.
crypto::Bytes envelope_digest(crypto::ByteView mls_message);
// The id of the first envelope handled with these bytes; none when there is none (or the
// read fails).
std::optional<std::string> envelope_with_digest(core::db::Connection& db, crypto::ByteView digest);
// Remembers the first envelope handled with these bytes; a later one changes nothing.
// Failures are logged "[ingest] could not remember the bytes of envelope {}: {}".
void remember_envelope_digest(core::db::Connection& db, crypto::ByteView digest, std::string_view envelope_id);
// Adds the row for bytes the caller just found unknown (envelope_with_digest answered none
// in the same transaction), without looking again; failures are logged as above.
void add_envelope_digest(core::db::Connection& db, crypto::ByteView digest, std::string_view envelope_id);

struct EditChange {
  std::string actor_id;
  std::string content;
};
struct RedactChange {
  std::string actor_id;
};
struct TombstoneChange {};
using PendingChange = std::variant<EditChange, RedactChange, TombstoneChange>;
std::string_view pending_change_kind(const PendingChange& change);  // "edit", "redact", "tombstone"

// Parked changes are bounded per conversation: this many rows, this many bytes of edit
// text, and no single edit above the last bound.
inline constexpr std::int64_t kPendingChangesPerConversation = 5000;
inline constexpr std::int64_t kPendingEditBytesPerConversation = 4194304;
inline constexpr std::size_t kPendingEditMaxBytes = 262144;

// Parks a change whose target is not stored. Both ids must be ULIDs and the target may be
// at most ten minutes younger than the change; only the newest edit per (target, actor)
// stays; the conversation's bounds are enforced after every insert. A failed insert is
// logged "[pending-change] could not record {} {}: {}"; nothing here fails the caller.
void record_pending_change(core::db::Connection& db, std::string_view envelope_id, std::string_view target_id,
                           std::string_view conversation_id, const PendingChange& change, std::int64_t seq);

// The milliseconds of a ULID's time part; none when the text is not a ULID.
std::optional<std::uint64_t> ulid_millis(std::string_view id);

enum class LossReason { stranded, failed, lineage };
std::string_view loss_reason_text(LossReason reason);
// A content-less row standing for a message this device can never open; an existing row of
// the id is left alone. Failures are logged "[loss] could not write placeholder for {}: {}".
void write_loss_placeholder(core::db::Connection& db, std::string_view conversation_id, std::string_view message_id,
                            std::string_view sender_id, std::string_view sent_at, LossReason reason);

// Why one envelope did not open; the reason codes are stable (they are logged).
enum class OpenReason : std::uint8_t {
  no_local_group = 0,
  local_group_unreadable,
  malformed_bytes,
  not_a_protocol_message,
  foreign_lineage,
  group_id_mismatch,
  secret_reuse,
  too_distant_in_the_past,
  generation_too_far_in_the_future,
  wrong_epoch,
  no_past_epoch_data,
  aead_failure,
  malformed_content,
  unknown_sender,
  own_sender_ratchet,
  invalid_signature,
  evicted,
  wrong_wire_format,
  storage_error,
  not_an_application_message,
  own_envelope,
  unclassified,
  // Its fields differ from what the sender sealed, or are no id or time: never opened, never
  // stored and not a lost message.
  refused,
};
std::string_view open_reason_text(OpenReason reason);

struct MlsPosition {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const MlsPosition&, const MlsPosition&) = default;
  friend auto operator<=>(const MlsPosition&, const MlsPosition&) = default;
};

struct OpenFailure {
  OpenReason reason = OpenReason::unclassified;
  std::optional<MlsPosition> message_at;
  std::optional<MlsPosition> group_at;
  friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
};
// "AEAD failure (message at (0, 3), group at (0, 4))".
std::string open_failure_text(const OpenFailure& failure);

}  // namespace venlox::engine::stores
