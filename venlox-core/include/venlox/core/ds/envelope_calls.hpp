#pragma once
// The envelope road to the delivery service: the body of a sealed envelope's post (POST
// /v1/messages/send) with its two outcomes (accepted, or sealed behind the commit log's
// head), the envelope record the catch-up answer carries, the watermark acknowledgement
// body, and the rule that sorts a failed delivery into worth another attempt or not.
// Declared once and shared with the testbed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

inline constexpr std::string_view kSendMessagePath = "/v1/messages/send";
inline constexpr std::string_view kWatermarkAdvancePath = "/v1/watermarks/advance";
// Every envelope names this as its sender: the delivery service never learns who sent it.
inline constexpr std::string_view kSealedSender = "sealed";

struct SendEnvelopeRequest {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> sender_id;
  std::string ciphertext;  // lower-case hexadecimal of the serialised MLS message
  std::optional<std::string> reply_to_id;
  std::string sent_at;
  std::int64_t sealed = 1;
  std::optional<std::vector<std::string>> push_to;
  std::optional<std::vector<std::string>> push_mentions;  // the key is left out when none
  std::optional<std::int64_t> generation;
  std::optional<std::int64_t> epoch;
  std::optional<std::string> delete_token_hash;
  friend bool operator==(const SendEnvelopeRequest&, const SendEnvelopeRequest&) = default;
};

// The 409 body of an envelope sealed in a group state older than the log head; every key
// is required and "error" must be "epoch_behind".
struct EpochBehindBody {
  std::string error;
  std::int64_t head_epoch = 0;
  std::int64_t head_generation = 0;
  friend bool operator==(const EpochBehindBody&, const EpochBehindBody&) = default;
};

struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct EpochBehind {
  std::int64_t head_epoch = 0;
  std::int64_t head_generation = 0;
  friend bool operator==(const EpochBehind&, const EpochBehind&) = default;
};
using SendOutcome = std::variant<Accepted, EpochBehind>;

// One stored envelope as the catch-up answer lists it.
struct EnvelopeWire {
  std::string conversation_id;
  std::string id;
  std::string sender_id;
  std::string ciphertext;  // "mls:" + lower-case hex for "message" and "edit"
  std::optional<std::string> reply_to_id;
  std::optional<std::string> target_message_id;
  std::string sent_at;
  std::string kind;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> arrival;
  friend bool operator==(const EnvelopeWire&, const EnvelopeWire&) = default;
};

// The acknowledgement of how far this device durably ingested one conversation.
struct WatermarkAdvance {
  std::string conversation_id;
  std::string user_id;
  std::string device_id;
  std::optional<std::int64_t> last_seq;
  std::string last_fetched_at;
  friend bool operator==(const WatermarkAdvance&, const WatermarkAdvance&) = default;
};

const api::WireRecord<SendEnvelopeRequest>& wire_record(std::type_identity<SendEnvelopeRequest>);
const api::WireRecord<EpochBehindBody>& wire_record(std::type_identity<EpochBehindBody>);
const api::WireRecord<EnvelopeWire>& wire_record(std::type_identity<EnvelopeWire>);
const api::WireRecord<WatermarkAdvance>& wire_record(std::type_identity<WatermarkAdvance>);

// The request as posted: compact, keys in declared order, "push_mentions" only when a list
// is given; every other absent value is written as null.
api::ordered_json send_envelope_request_json(const SendEnvelopeRequest& request);

// Two digits "0123456789abcdef" per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The head a 409 answer names, or none when the body is not a valid "epoch_behind" record.
std::optional<EpochBehind> epoch_behind_from_body(std::string_view body);

// POST of a sealed envelope's record to `path`, repeatable by its envelope id: any 2xx is
// Accepted (the body is not read); a 409 with a valid "epoch_behind" body is EpochBehind;
// any other status is the status error of "ds_post" for the path.
asio::awaitable<CoreResult<SendOutcome>> ds_post_sealed(std::shared_ptr<AppState> state, std::string path,
                                                        api::ordered_json request);

// POST /v1/messages/send: any 2xx is Accepted (the body is not read); a 409 with a valid
// "epoch_behind" body is EpochBehind; any other status is the status error of "ds_post".
asio::awaitable<CoreResult<SendOutcome>> ds_send_message(std::shared_ptr<AppState> state, SendEnvelopeRequest request);

// True when no later attempt of the same delivery can succeed: a removed attachment, not a
// member, a message discarded while it waited, or the delivery service refusing the
// request with 400, 403, 404, 410 or 422. Everything else is worth another attempt.
bool is_permanent_failure(const CoreError& error);

}  // namespace venlox::core
