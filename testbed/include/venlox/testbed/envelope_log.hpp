#pragma once
// The delivery service's envelope log: per conversation, the sealed envelopes in the order
// they were accepted, each with its per-conversation sequence number and its global
// arrival number, and what the sender asked of it (whom to notify, the hash of its delete
// token); and per (user, device, conversation) the cursor up to which the device confirmed
// it ingested. A group's channels share the group's MLS state (membership, commit-log
// head) but each keeps its own log; a DM is its own conversation.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/testbed/mls_world.hpp"

namespace venlox::testbed {

struct DsEnvelope {
  std::string id;
  std::string conversation_id;
  std::string ciphertext;  // lower-case hex as posted
  std::optional<std::string> reply_to_id;
  std::optional<std::string> target_message_id;
  std::string sent_at;
  std::string kind;  // "message" for every envelope posted to /v1/messages/send
  std::uint64_t seq = 0;
  std::uint64_t arrival = 0;
  std::optional<std::int64_t> generation;
  std::optional<std::int64_t> epoch;
  std::optional<std::string> delete_token_hash;
  std::optional<std::vector<std::string>> push_to;
  std::optional<std::vector<std::string>> push_mentions;
  friend bool operator==(const DsEnvelope&, const DsEnvelope&) = default;
};

struct DsEnvelopeLog {
  std::string conversation_id;
  std::uint64_t last_seq = 0;
  std::vector<DsEnvelope> envelopes;  // in seq order
  friend bool operator==(const DsEnvelopeLog&, const DsEnvelopeLog&) = default;
};

// What a log held when it was last looked at: its count and its first and last envelopes.
// An envelope is added at the end of its log or taken out of it, never changed in place (an
// edit's new post replaces its earlier one under a new seq), and its arrival number is given
// once by the world; so when a log is at least as long as its mark and holds the marked first
// and last envelopes at their marked places, it has only grown at its end since. Any removal
// before the marked last envelope would have moved it forward.
struct EnvelopeLogMark {
  std::size_t count = 0;
  std::uint64_t first_seq = 0, first_arrival = 0;
  std::uint64_t last_seq = 0, last_arrival = 0;
  std::string first_id, last_id;
};
EnvelopeLogMark envelope_log_mark(const std::vector<DsEnvelope>& envelopes);
bool log_only_grew_since(const EnvelopeLogMark& mark, const std::vector<DsEnvelope>& envelopes);

// Which log holds an envelope id, without reading every log on every post: each log's ids are
// kept with its mark and brought up to date when asked, the new end of a log that only grew
// added, any other log read again whole.
class EnvelopeIdIndex {
 public:
  // The conversation of the first log (in the map's order) that holds an envelope of `id`.
  std::optional<std::string> log_holding(const std::map<std::string, DsEnvelopeLog>& logs,
                                         const std::string& id);

 private:
  struct Indexed {
    EnvelopeLogMark mark;
    std::unordered_set<std::string> ids;
  };
  std::map<std::string, Indexed> logs_;
};

struct DsDeviceCursor {
  std::string user_id;
  std::string device_id;
  std::string conversation_id;
  std::int64_t last_seq = 0;
  std::string last_fetched_at;
  friend bool operator==(const DsDeviceCursor&, const DsDeviceCursor&) = default;
};

const api::WireRecord<DsEnvelope>& wire_record(std::type_identity<DsEnvelope>);
const api::WireRecord<DsEnvelopeLog>& wire_record(std::type_identity<DsEnvelopeLog>);
const api::WireRecord<DsDeviceCursor>& wire_record(std::type_identity<DsDeviceCursor>);

// The key of a cursor in the world's map: "<user>\x1f<device>\x1f<conversation>".
std::string device_cursor_key(std::string_view user_id, std::string_view device_id, std::string_view conversation_id);

// The envelope as a catch-up answer lists it: sender "sealed", ciphertext "mls:" + hex.
core::EnvelopeWire envelope_wire(const DsEnvelope& envelope);

// Non-empty, even length, only "0123456789abcdef".
bool is_lower_hex(std::string_view text);

// The log head's answer when (generation, epoch) lies below the conversation's commit-log
// head: an older generation, or the current one at an earlier epoch.
std::optional<core::EpochBehindBody> epoch_behind_head(const DsConversation& home, std::int64_t generation,
                                                       std::int64_t epoch);

struct DsWorld;

// The sequence number of the conversation's last envelope; 0 when it has none.
std::int64_t envelope_log_head(const DsWorld& world, const std::string& conversation_id);

// Moves the device's cursor of the conversation to `last_seq` unless it stands further
// already; the cursor's seq afterwards.
std::int64_t advance_device_cursor(DsWorld& world, const std::string& user_id, const std::string& device_id,
                                   const std::string& conversation_id, std::int64_t last_seq,
                                   const std::string& last_fetched_at);

// The conversation's envelopes above the device's cursor, in log order.
std::vector<core::EnvelopeWire> envelopes_after_cursor(const DsWorld& world, const std::string& user_id,
                                                       const std::string& device_id,
                                                       const std::string& conversation_id);

}  // namespace venlox::testbed
