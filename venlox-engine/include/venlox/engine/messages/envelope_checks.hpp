#pragma once
// What an incoming message or edit envelope must show before it is opened. Everything the
// receiver shows or acts on beside the sealed content (the conversation within the group,
// the id, the kind, the reply and edit targets, the sent time) comes from the delivery
// service's copy of the envelope; a sender that bound those fields (envelope_binding.hpp)
// lets the receiver refuse any copy that differs. Either way the ids must be message ids
// and the time a time near this device's clock. An envelope without a binding (sealed by
// an older sender) passes on those checks alone, and its time is marked as the service's.
//
// The checks read the authenticated data from the sealed bytes before they are opened, so
// a refused copy spends no key: the sender's true envelope still opens when it is served.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/api/rfc3339.hpp"
#include "venlox/engine/messages/ingest.hpp"

namespace venlox::engine::messages {

// How far from this device's clock a sent time may lie: a little ahead for clocks that
// run fast, years behind for a device that catches up after a long time away.
inline constexpr std::chrono::minutes kSentAtAhead{60};
inline constexpr std::chrono::days kSentAtBehind{5 * 365 + 1};

struct EnvelopeRefusal {
  std::string field;   // the envelope key: "conversation_id", "id", "kind", "reply_to_id", ...
  std::string reason;  // for the log line
};

struct CheckedEnvelope {
  std::string sent_at;             // the time to store: the sender's own text when bound
  bool time_from_service = false;  // no binding: only the delivery service vouches for it
};

using EnvelopeCheck = std::variant<CheckedEnvelope, EnvelopeRefusal>;

// The checks that need only the service's copy: the ids (the envelope's, its reply and edit
// targets) are message ids and the sent time a time near this device's clock. A placeholder
// written for an envelope that cannot be opened takes its id and time from that copy alone,
// so it is held to these before it is written.
std::optional<EnvelopeRefusal> check_envelope_ids_and_time(const IncomingEnvelope& envelope, api::UtcNanos now);

// `conversation_id` is the conversation the envelope was listed under; `mls_message` the
// serialised MLS message its ciphertext carries.
EnvelopeCheck check_incoming_envelope(std::string_view conversation_id, const IncomingEnvelope& envelope,
                                      crypto::ByteView mls_message, api::UtcNanos now);

// Logs "[ingest] <conversation>: <kind> <id> refused — <field>: <reason>" once per envelope
// (again only when the reason changes, as the open failures are) and gives the outcome of a
// refused envelope: nothing stored, nothing owed, not taken for a lost message.
OpenOutcome refuse_envelope(std::string_view conversation_id, const IncomingEnvelope& envelope,
                            const EnvelopeRefusal& refusal, DecryptFailureLog* failure_log);

}  // namespace venlox::engine::messages
