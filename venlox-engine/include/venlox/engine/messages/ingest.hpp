#pragma once
// Storing the envelopes of one epoch run: each envelope is opened against the
// conversation's local MLS group and what it carries is written (a message, an edit, a
// redaction, peers' receipts), under its own savepoint, in transactions of up to a
// thousand envelopes, so one bad envelope never loses its neighbours and a failed chunk never
// leaves half its rows behind. A chunk indexes its messages' search words in one statement
// before it commits, so the cost per envelope stays level as the index grows. Target look-ups of edits, redactions and placeholder heals
// stay inside the envelope's own conversation: a row of another conversation is never
// touched, whoever sends the envelope.
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grovekit/group.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/origin_carriers.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine::messages {

// Envelopes per transaction. A commit writes every page its chunk changed, and the pages an
// envelope touches at random places (its digest) are shared by more envelopes the larger
// the chunk, so a catch-up page goes in as few commits as this allows; the bound keeps the
// write lock and the pages waiting for the commit small.
inline constexpr std::size_t kIngestChunkSize = 1000;

// One fetched envelope as the ingest hands it on.
struct IncomingEnvelope {
  std::string id;
  std::string sender_id;
  std::string ciphertext;
  std::string sent_at;
  std::string kind;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> target_message_id;
  std::int64_t seq = 0;
};

// Where an envelope sits in the pass's fetched answers: (response index, envelope index).
using EnvelopeRef = std::pair<std::size_t, std::size_t>;

struct EnvelopeItem {
  std::string conversation_id;  // the envelope's own conversation; its rows go there
  EnvelopeRef ref;
  IncomingEnvelope envelope;
  crypto::Bytes mls_message;
};

struct Opened {
  std::optional<std::string> new_message_id;  // a new row from another member
};
using OpenOutcome = std::variant<Opened, stores::OpenFailure>;

// The "mls:" hex form of a sealed message's ciphertext text, decoded; none for any other
// form (too short, another prefix, odd length, a non-hex digit).
std::optional<crypto::Bytes> decode_mls_ciphertext(std::string_view ciphertext);
// "mls:" and the lowercase hex of the bytes.
std::string encode_mls_ciphertext(crypto::ByteView message);

// What opening one envelope needs besides the database: the group it is opened against,
// who this device's user is and whether delivered receipts are owed (and peers' receipts
// recorded) by this pass.
// The last reason logged per envelope, so an envelope that fails the same way on every
// pass is logged once. It only limits log lines; it is emptied past 4,095 ids. One per
// account session.
struct DecryptFailureLog {
  std::mutex mutex;
  std::map<std::string, stores::OpenReason> last;
};

// Envelopes the ingest dropped for a recorded reason (each also logged on its own line),
// counted for the life of the account session.
struct DroppedEnvelopeCounts {
  std::atomic<std::uint64_t> replays{0};
  std::atomic<std::uint64_t> other_conversation{0};
  std::atomic<std::uint64_t> unparseable{0};
  std::atomic<std::uint64_t> unknown_kind{0};
};

struct IngestKindTable;  // ingest_kinds.hpp

struct OpenContext {
  std::string_view own_user_id;
  bool receipt_flag = true;
  // Where repeated open failures are remembered; without one every failure is logged.
  DecryptFailureLog* failure_log = nullptr;
  // Where dropped replays are counted; without one they are only logged.
  DroppedEnvelopeCounts* dropped = nullptr;
  // The key of the MLS group the envelopes open with (set by the batch): a group's channels
  // share the group's MLS group, so an envelope of another conversation is a channel's and
  // this is its group.
  std::string_view mls_key;
  // Who may send a message that names another author; without them every origin is
  // dropped and its message stored as the sender's own.
  const OriginCarriers* origin_carriers = nullptr;
  // Who applies the edits, redactions, receipts and claims the envelopes carry; without a
  // table every such kind is taken as one the ingest does not know (ingest_kinds.hpp).
  const IngestKindTable* kinds = nullptr;
};

// Opens and applies one envelope of kind "message" or "edit" (an edit only when a handler
// is registered for it); any other kind is opened with nothing written. Runs inside the caller's savepoint, after the caller has skipped an
// envelope this device already opened or knows (stores::message_already_opened,
// stores::is_known_envelope), as the batch does: it does not look again. Only a message row
// that would not insert is a storage error.
OpenOutcome open_envelope(core::db::Connection& db, grovekit::MlsGroup& group, const EnvelopeItem& item,
                          const OpenContext& context);

enum class RunOrigin { Replay, PreMergeSweep };
std::string_view run_origin_name(RunOrigin origin);

struct BatchOutcomes {
  std::vector<std::pair<EnvelopeRef, std::string>> new_messages;
  std::vector<std::pair<EnvelopeRef, stores::OpenFailure>> failures;
  // Replayed ciphertexts: the same bytes as an envelope already handled under another id,
  // or a sender, epoch and generation whose message was already opened. Nothing of them
  // is stored.
  std::vector<EnvelopeRef> replays;
};
struct BatchGroupUnreadable {};
struct BatchNoLocalGroup {};
struct BatchDone {
  BatchOutcomes outcomes;
};
struct BatchStopped {
  BatchOutcomes outcomes;
};
using BatchResult = std::variant<BatchDone, BatchStopped, BatchGroupUnreadable, BatchNoLocalGroup>;

// Stores the items of one run against the group of `mls_conversation_id` (the id the
// group is kept under). A replayed ciphertext is dropped before anything of it is written
// and logged "[ingest] {}: dropped envelope {} (seq {}): a replay of {}". Outside a transaction: chunks of kIngestChunkSize, each in one transaction; a
// chunk that does not commit is rolled back and stored one envelope at a time, and the
// first envelope that does not store even alone stops the batch ("storage error"). Inside
// a transaction someone else left open: one envelope at a time without batching, each under
// its own savepoint; one that does not store is rolled back, tried once more, and then stops
// the batch the same way.
BatchResult store_envelope_batch(core::db::Connection& db, std::string_view mls_conversation_id,
                                 const std::vector<EnvelopeItem>& items, const OpenContext& context,
                                 RunOrigin origin);

}  // namespace venlox::engine::messages
