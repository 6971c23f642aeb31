#include "venlox/core/ds/envelope_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/prepared_post.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::WireField;
using api::WireForms;

constexpr WireField<SendEnvelopeRequest> kSendFields[] = {
    field<&SendEnvelopeRequest::id>("id"),
    field<&SendEnvelopeRequest::conversation_id>("conversation_id"),
    field<&SendEnvelopeRequest::sender_id>("sender_id"),
    field<&SendEnvelopeRequest::ciphertext>("ciphertext"),
    field<&SendEnvelopeRequest::reply_to_id>("reply_to_id"),
    field<&SendEnvelopeRequest::sent_at>("sent_at"),
    field<&SendEnvelopeRequest::sealed>("sealed", Absent::or_default),
    field<&SendEnvelopeRequest::push_to>("push_to"),
    field<&SendEnvelopeRequest::push_mentions>("push_mentions"),
    field<&SendEnvelopeRequest::generation>("generation"),
    field<&SendEnvelopeRequest::epoch>("epoch"),
    field<&SendEnvelopeRequest::delete_token_hash>("delete_token_hash")};
constexpr api::WireRecord<SendEnvelopeRequest> kSend{"struct SendEnvelopeRequest", kSendFields};

constexpr WireField<EpochBehindBody> kBehindFields[] = {field<&EpochBehindBody::error>("error"),
                                                        field<&EpochBehindBody::head_epoch>("head_epoch"),
                                                        field<&EpochBehindBody::head_generation>("head_generation")};
constexpr api::WireRecord<EpochBehindBody> kBehind{"struct EpochBehind", kBehindFields};

// The service numbers a log's envelopes upwards from 1 and the device keeps those numbers
// (and posts them back as watermarks) as signed 64-bit values: one above 2^63 - 1 is refused
// instead of turning negative.
void read_sequence(const api::ValueReader& value, std::optional<std::uint64_t>& out) {
  out.reset();
  if (value.is_null()) return;
  const auto n = value.get<std::uint64_t>();
  if (value.value().kind() != api::JsonKind::unsigned_integer) return;  // the type error is recorded
  if (n > static_cast<std::uint64_t>(INT64_MAX)) {
    api::JsonReader& reader = value.reader();
    reader.fail(fmt::format("invalid value: integer `{}`, expected a sequence number of at most {}", n, INT64_MAX),
                reader.doc().nodes[value.value().node()].begin);
    return;
  }
  out = n;
}

constexpr WireField<EnvelopeWire> kEnvelopeWireFields[] = {
    field<&EnvelopeWire::conversation_id>("conversation_id"),
    field<&EnvelopeWire::id>("id"),
    field<&EnvelopeWire::sender_id>("sender_id"),
    field<&EnvelopeWire::ciphertext>("ciphertext"),
    field<&EnvelopeWire::reply_to_id>("reply_to_id"),
    field<&EnvelopeWire::target_message_id>("target_message_id"),
    field<&EnvelopeWire::sent_at>("sent_at"),
    field<&EnvelopeWire::kind>("kind"),
    api::field_with<&EnvelopeWire::seq, &read_sequence, &api::write_wire_value<std::optional<std::uint64_t>>>("seq"),
    field<&EnvelopeWire::arrival>("arrival")};
constexpr api::WireRecord<EnvelopeWire> kEnvelopeWire{"struct EnvelopeWire", kEnvelopeWireFields, WireForms::object_or_array};

constexpr WireField<WatermarkAdvance> kWatermarkAdvanceFields[] = {
    field<&WatermarkAdvance::conversation_id>("conversation_id"), field<&WatermarkAdvance::user_id>("user_id"),
    field<&WatermarkAdvance::device_id>("device_id"), field<&WatermarkAdvance::last_seq>("last_seq"),
    field<&WatermarkAdvance::last_fetched_at>("last_fetched_at")};
constexpr api::WireRecord<WatermarkAdvance> kWatermarkAdvance{"struct WatermarkAdvance", kWatermarkAdvanceFields};

// The statuses with which the delivery service refuses a request no retry can fix.
constexpr std::uint16_t kRefusedForGood[] = {400, 403, 404, 410, 422};

}  // namespace

const api::WireRecord<SendEnvelopeRequest>& wire_record(std::type_identity<SendEnvelopeRequest>) { return kSend; }
const api::WireRecord<EpochBehindBody>& wire_record(std::type_identity<EpochBehindBody>) { return kBehind; }
const api::WireRecord<EnvelopeWire>& wire_record(std::type_identity<EnvelopeWire>) { return kEnvelopeWire; }
const api::WireRecord<WatermarkAdvance>& wire_record(std::type_identity<WatermarkAdvance>) { return kWatermarkAdvance; }

api::ordered_json send_envelope_request_json(const SendEnvelopeRequest& request) {
  api::ordered_json out = api::to_wire_json(request);
  if (!request.push_mentions) out.erase("push_mentions");
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return api::hex_encode(bytes); }

std::optional<EpochBehind> epoch_behind_from_body(std::string_view body) {
  auto read = api::read_wire_text<EpochBehindBody>(body);
  if (!read || read->error != "epoch_behind") return std::nullopt;
  return EpochBehind{.head_epoch = read->head_epoch, .head_generation = read->head_generation};
}

namespace {

// A sealed post's answer: any 2xx accepted, a 409 that tells the log's head, else the error.
asio::awaitable<CoreResult<SendOutcome>> sealed_post_outcome(CoreResult<net::HttpResponse> response,
                                                             const std::string& path) {
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 200 && response->status <= 299) co_return SendOutcome(Accepted{});
  std::string text;
  if (response->body) {
    auto bytes = co_await net::read_body(*response->body);
    if (bytes) text = text::utf8_lossy(*bytes);
  }
  if (response->status == 409) {
    if (auto behind = epoch_behind_from_body(text)) co_return SendOutcome(*behind);
  }
  co_return std::unexpected(ds_http_error("ds_post", path, response->status, std::move(text)));
}

}  // namespace

asio::awaitable<CoreResult<SendOutcome>> ds_post_sealed(std::shared_ptr<AppState> state, std::string path,
                                                        api::ordered_json request) {
  auto body = write_request_body(request, "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Idempotent by envelope id, so a post lost with its connection may go once more.
  auto post_call = ds_post(std::move(*body), state, path, RequestClass::RepeatableWrite);
  auto response = co_await std::move(post_call);
  auto outcome_call = sealed_post_outcome(std::move(response), path);
  co_return co_await std::move(outcome_call);
}

asio::awaitable<CoreResult<SendOutcome>> ds_send_message(std::shared_ptr<AppState> state, SendEnvelopeRequest request) {
  auto post_call = ds_post_sealed(std::move(state), std::string(kSendMessagePath), send_envelope_request_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<PreparedDsPost>> prepare_send_message(std::shared_ptr<AppState> state,
                                                                 SendEnvelopeRequest request) {
  auto body = write_request_body(send_envelope_request_json(request), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto preparing = prepare_ds_post(std::move(*body), std::move(state), std::string(kSendMessagePath));
  co_return co_await std::move(preparing);
}

asio::awaitable<CoreResult<SendOutcome>> send_prepared_message(std::shared_ptr<AppState> state, PreparedDsPost post) {
  const std::string path = post.path;
  // Idempotent by envelope id, as `ds_send_message`'s post.
  auto post_call = send_prepared_ds_post(std::move(post), std::move(state), RequestClass::RepeatableWrite);
  auto response = co_await std::move(post_call);
  auto outcome_call = sealed_post_outcome(std::move(response), path);
  co_return co_await std::move(outcome_call);
}

bool is_permanent_failure(const CoreError& error) {
  if (error.kind() == CoreError::Kind::AttachmentRemoved) return true;
  if (error.downcast<NotAMember>() || error.downcast<DiscardedBeforeStored>()) return true;
  if (const auto* refused = error.downcast<DsRefused>()) {
    return std::ranges::find(kRefusedForGood, refused->status) != std::end(kRefusedForGood);
  }
  return false;
}

}  // namespace venlox::core
