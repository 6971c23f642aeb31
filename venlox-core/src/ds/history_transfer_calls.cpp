/*
 * Carries the history transfer protocol: requesting, accepting, declining, cancelling and
 * completing a transfer, and moving its chunks. The public calls build a JSON request and go
 * through history_call, which posts it with ds_history_post and passes the raw answer to
 * classify_history_answer. Failures to build or send the request are CoreErrors, while an answer
 * that did arrive, whatever its HTTP status, goes on to be classified. A body that could not be
 * read is kept as a reason inside the raw answer, so its status is not lost.
 */
#include "venlox/core/ds/history_transfer_calls.hpp"

#include <array>

#include <fmt/format.h>

#include "venlox/core/http_status.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::field_with;
using api::WireField;
using api::WireForms;
using api::WireRecord;

// Order matters: a name's position is the numeric value of its DsTransferState. The reader casts a
// position to the enum and ds_transfer_state_text indexes with the enum, so a state added or moved
// in one place must be changed in the other.
constexpr std::array<std::string_view, 5> kDsTransferStateNames = {"requested", "accepted", "completed", "declined",
                                                                   "cancelled"};

// The position of the matching name becomes the enum value. For example, "completed" is at
// position 2, becomes the state with value 2, and is written back as "completed".
void read_ds_transfer_state(const api::ValueReader& value, DsTransferState& out) {
  out = static_cast<DsTransferState>(value.variant(std::span<const std::string_view>(kDsTransferStateNames)));
}
api::ordered_json write_ds_transfer_state(const DsTransferState& state) {
  return api::ordered_json(std::string(ds_transfer_state_text(state)));
}

// One id is all that the status, cancel, decline and complete calls send, so they share this
// record through transfer_ref and differ by path.
constexpr WireField<TransferRef> kTransferRefFields[] = {field<&TransferRef::transfer_id>("transfer_id")};
constexpr WireRecord<TransferRef> kTransferRef{"struct TransferRef", kTransferRefFields, WireForms::object_or_array};

constexpr WireField<RequestTransferBody> kRequestTransferBodyFields[] = {
    field<&RequestTransferBody::transfer_id>("transfer_id"),
    field<&RequestTransferBody::src_device_id>("src_device_id"), field<&RequestTransferBody::via>("via"),
    field<&RequestTransferBody::req>("req"), field<&RequestTransferBody::req_sig>("req_sig")};
constexpr WireRecord<RequestTransferBody> kRequestTransferBody{"struct RequestTransferBody", kRequestTransferBodyFields,
                                                               WireForms::object_or_array};

constexpr WireField<RequestTransferResponse> kRequestTransferResponseFields[] = {
    field<&RequestTransferResponse::expires_at>("expires_at")};
constexpr WireRecord<RequestTransferResponse> kRequestTransferResponse{
    "struct RequestTransferResponse", kRequestTransferResponseFields, WireForms::object_or_array};

// A pending entry names the destination device, whereas RequestTransferBody names the source
// device. Don't swap the two when copying fields from one to the other.
constexpr WireField<PendingTransfer> kPendingTransferFields[] = {
    field<&PendingTransfer::transfer_id>("transfer_id"), field<&PendingTransfer::dst_device_id>("dst_device_id"),
    field<&PendingTransfer::via>("via"),
    field<&PendingTransfer::req>("req"),
    field<&PendingTransfer::req_sig>("req_sig"),
    field<&PendingTransfer::created_at>("created_at"),
    field<&PendingTransfer::expires_at>("expires_at")};
constexpr WireRecord<PendingTransfer> kPendingTransfer{"struct PendingTransfer", kPendingTransferFields,
                                                       WireForms::object_or_array};

constexpr WireField<PendingTransfersResponse> kPendingTransfersResponseFields[] = {
    field<&PendingTransfersResponse::requests>("requests")};
constexpr WireRecord<PendingTransfersResponse> kPendingTransfersResponse{
    "struct PendingTransfersResponse", kPendingTransfersResponseFields, WireForms::object_or_array};

constexpr WireField<AcceptTransferBody> kAcceptTransferBodyFields[] = {
    field<&AcceptTransferBody::transfer_id>("transfer_id"), field<&AcceptTransferBody::acc>("acc"),
    field<&AcceptTransferBody::acc_sig>("acc_sig")};
constexpr WireRecord<AcceptTransferBody> kAcceptTransferBody{"struct AcceptTransferBody", kAcceptTransferBodyFields,
                                                             WireForms::object_or_array};

constexpr WireField<AcceptTransferResponse> kAcceptTransferResponseFields[] = {
    field<&AcceptTransferResponse::expires_at>("expires_at")};
constexpr WireRecord<AcceptTransferResponse> kAcceptTransferResponse{
    "struct AcceptTransferResponse", kAcceptTransferResponseFields, WireForms::object_or_array};

// State goes through its own reader and writer because it is a name on the wire and an enum in
// memory. The other fields use the default conversion for their types.
constexpr WireField<TransferStatusResponse> kTransferStatusResponseFields[] = {
    field<&TransferStatusResponse::transfer_id>("transfer_id"),
    field<&TransferStatusResponse::src_device_id>("src_device_id"),
    field<&TransferStatusResponse::dst_device_id>("dst_device_id"),
    field<&TransferStatusResponse::via>("via"),
    field_with<&TransferStatusResponse::state, &read_ds_transfer_state, &write_ds_transfer_state>("state"),
    field<&TransferStatusResponse::req>("req"),
    field<&TransferStatusResponse::req_sig>("req_sig"),
    field<&TransferStatusResponse::acc>("acc"),
    field<&TransferStatusResponse::acc_sig>("acc_sig"),
    field<&TransferStatusResponse::acked_through>("acked_through"),
    field<&TransferStatusResponse::stored_through>("stored_through"),
    field<&TransferStatusResponse::expires_at>("expires_at")};
constexpr WireRecord<TransferStatusResponse> kTransferStatusResponse{
    "struct TransferStatusResponse", kTransferStatusResponseFields, WireForms::object_or_array};

// Private wire shape of a bare status answer. Callers get the empty StatusOk instead, so the
// string is checked once in this file and not passed around.
struct StatusField {
  std::string status;
};
constexpr WireField<StatusField> kStatusFieldFields[] = {field<&StatusField::status>("status")};
// This is the one record in the file that takes just an object; the others also accept an array.
constexpr WireRecord<StatusField> kStatusField{"struct StatusOk", kStatusFieldFields, WireForms::object};
// StatusField lives in the unnamed namespace, so its overload is placed there too, where
// argument-dependent lookup on the tag type can find it.
const WireRecord<StatusField>& wire_record(std::type_identity<StatusField>) { return kStatusField; }

constexpr WireField<PutChunkRequest> kPutChunkRequestFields[] = {field<&PutChunkRequest::transfer_id>("transfer_id"),
                                                                 field<&PutChunkRequest::idx>("idx"),
                                                                 field<&PutChunkRequest::sealed>("sealed")};
constexpr WireRecord<PutChunkRequest> kPutChunkRequest{"struct PutChunkRequest", kPutChunkRequestFields,
                                                       WireForms::object_or_array};

constexpr WireField<PutChunkResponse> kPutChunkResponseFields[] = {
    field<&PutChunkResponse::acked_through>("acked_through")};
constexpr WireRecord<PutChunkResponse> kPutChunkResponse{"struct PutChunkResponse", kPutChunkResponseFields,
                                                         WireForms::object_or_array};

// Getting and acknowledging a chunk send the same body, so the path alone tells the two requests
// apart.
constexpr WireField<ChunkRequest> kChunkRequestFields[] = {field<&ChunkRequest::transfer_id>("transfer_id"),
                                                           field<&ChunkRequest::idx>("idx")};
constexpr WireRecord<ChunkRequest> kChunkRequest{"struct ChunkRequest", kChunkRequestFields,
                                                 WireForms::object_or_array};

// The acked_through field also appears in the put, ack and status answers, so a caller can follow
// progress from any of these calls without a separate status request.
constexpr WireField<GetChunkResponse> kGetChunkResponseFields[] = {
    field<&GetChunkResponse::sealed>("sealed"), field<&GetChunkResponse::acked_through>("acked_through")};
constexpr WireRecord<GetChunkResponse> kGetChunkResponse{"struct GetChunkResponse", kGetChunkResponseFields,
                                                         WireForms::object_or_array};

constexpr WireField<AckChunkResponse> kAckChunkResponseFields[] = {
    field<&AckChunkResponse::acked_through>("acked_through")};
constexpr WireRecord<AckChunkResponse> kAckChunkResponse{"struct AckChunkResponse", kAckChunkResponseFields,
                                                         WireForms::object_or_array};

// The same constant is used for writing and for checking the status, so the two directions can't
// drift apart.
constexpr std::string_view kOkStatus = "ok";

// Shared path of the typed calls. The result has two layers: the outer CoreResult fails when no
// answer was obtained, and the inner DsAnswer holds the classified answer. The path is a view that
// is used again after the wait, so its characters must outlive the call; the callers here pass
// named path constants.
template <class T>
asio::awaitable<CoreResult<DsAnswer<T>>> history_call(std::shared_ptr<AppState> state, std::string_view path,
                                                      RequestClass request_class, api::ordered_json request) {
  auto post_call = ds_history_post(std::move(state), std::string(path), request_class, std::move(request));
  auto raw = co_await std::move(post_call);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return classify_history_answer<T>(path, *raw);
}

api::ordered_json transfer_ref(std::string transfer_id) {
  return api::to_wire_json(TransferRef{.transfer_id = std::move(transfer_id)});
}

}  // namespace

const WireRecord<TransferRef>& wire_record(std::type_identity<TransferRef>) { return kTransferRef; }
const WireRecord<RequestTransferBody>& wire_record(std::type_identity<RequestTransferBody>) {
  return kRequestTransferBody;
}
const WireRecord<RequestTransferResponse>& wire_record(std::type_identity<RequestTransferResponse>) {
  return kRequestTransferResponse;
}
const WireRecord<PendingTransfer>& wire_record(std::type_identity<PendingTransfer>) { return kPendingTransfer; }
const WireRecord<PendingTransfersResponse>& wire_record(std::type_identity<PendingTransfersResponse>) {
  return kPendingTransfersResponse;
}
const WireRecord<AcceptTransferBody>& wire_record(std::type_identity<AcceptTransferBody>) { return kAcceptTransferBody; }
const WireRecord<AcceptTransferResponse>& wire_record(std::type_identity<AcceptTransferResponse>) {
  return kAcceptTransferResponse;
}
const WireRecord<TransferStatusResponse>& wire_record(std::type_identity<TransferStatusResponse>) {
  return kTransferStatusResponse;
}
const WireRecord<PutChunkRequest>& wire_record(std::type_identity<PutChunkRequest>) { return kPutChunkRequest; }
const WireRecord<PutChunkResponse>& wire_record(std::type_identity<PutChunkResponse>) { return kPutChunkResponse; }
const WireRecord<ChunkRequest>& wire_record(std::type_identity<ChunkRequest>) { return kChunkRequest; }
const WireRecord<GetChunkResponse>& wire_record(std::type_identity<GetChunkResponse>) { return kGetChunkResponse; }
const WireRecord<AckChunkResponse>& wire_record(std::type_identity<AckChunkResponse>) { return kAckChunkResponse; }
// The state must be one of the five named values, 0 to 4, because it is used directly as an index.
// The returned view refers to string literals and doesn't depend on the argument's lifetime.
std::string_view ds_transfer_state_text(DsTransferState state) {
  return kDsTransferStateNames[static_cast<std::size_t>(state)];
}

// Produces the JSON that parse_ok_status accepts, an object with status "ok".
api::ordered_json status_ok_json() { return api::to_wire_json(StatusField{.status = std::string(kOkStatus)}); }

// The match is exact and case-sensitive. Unreadable text and a different status both give false,
// and the reason is dropped.
bool parse_ok_status(std::string_view body) {
  auto read = api::read_wire_text<StatusField>(body);
  return read && read->status == kOkStatus;
}

// The path has no part in the check; it is there so that the error can name the call whose answer
// was wrong.
CoreResult<StatusOk> decode_status_ok(std::string_view path, std::string_view body) {
  if (!parse_ok_status(body)) return std::unexpected(ds_decode_error(path, kBodyDecodingError));
  return StatusOk{};
}

// The text is added as given, so an empty one leaves the message ending in a colon and a space.
CoreError history_call_failed(std::string_view path, std::uint16_t status, std::string_view text) {
  return CoreError::message(fmt::format("{} failed ({}): {}", path, http_status_text(status), text));
}

// A missing body and an empty body both give an empty string. Code that must tell them apart has
// to look at raw.body. The conversion is lossy, so use the result as text and not to recover the
// original bytes.
std::string answer_text(const RawDsAnswer& raw) { return raw.body ? text::utf8_lossy(*raw.body) : std::string(); }

// Returns an error if the request can't be written or the post fails. Once there is a response it
// returns a RawDsAnswer, even for an HTTP error status or an unreadable body, and leaves the
// judgement to the caller.
asio::awaitable<CoreResult<RawDsAnswer>> ds_history_post(std::shared_ptr<AppState> state, std::string path,
                                                         RequestClass request_class, api::ordered_json request) {
  // Writing the body comes first, so a request that can't be serialised fails before anything is
  // sent.
  auto body = write_request_body(request, "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto post_call = ds_post(std::move(*body), state, path, request_class);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  RawDsAnswer raw{.status = response->status};
  // No body in the response is stored as an empty string, not as an unset optional. An unset body
  // is kept for the case below, where a body existed but could not be read.
  if (!response->body) {
    raw.body = std::string();
    co_return raw;
  }
  // A failed read does not end the call with an error. For example, a 500 whose body breaks off
  // still returns status 500, with body unset and unread_reason filled in.
  auto bytes = co_await net::read_body(*response->body);
  if (bytes) raw.body = std::string(bytes->begin(), bytes->end());
  else raw.unread_reason = bytes.error().text;
  co_return raw;
}

// This call is classed as Write, as are the pending and status calls, while the other seven use
// RepeatableWrite. Choose the class deliberately when adding a call, since it is passed down to
// ds_post.
asio::awaitable<CoreResult<DsAnswer<RequestTransferResponse>>> ds_request_transfer(std::shared_ptr<AppState> state,
                                                                                  RequestTransferBody body) {
  auto call = history_call<RequestTransferResponse>(std::move(state), kHistoryRequestPath, RequestClass::Write,
                                                    api::to_wire_json(body));
  co_return co_await std::move(call);
}

// There are no parameters, but the request is still an explicit empty object, because a
// default-constructed JSON value would be written as null.
asio::awaitable<CoreResult<DsAnswer<PendingTransfersResponse>>> ds_pending_transfers(std::shared_ptr<AppState> state) {
  auto call = history_call<PendingTransfersResponse>(std::move(state), kHistoryPendingPath, RequestClass::Write,
                                                     api::ordered_json::object());
  co_return co_await std::move(call);
}

// The id is moved into the request, which history_call then owns in its coroutine frame. That
// matters because an asio awaitable doesn't start running until it is awaited.
asio::awaitable<CoreResult<DsAnswer<TransferStatusResponse>>> ds_transfer_status(std::shared_ptr<AppState> state,
                                                                                std::string transfer_id) {
  auto call = history_call<TransferStatusResponse>(std::move(state), kHistoryStatusPath, RequestClass::Write,
                                                   transfer_ref(std::move(transfer_id)));
  co_return co_await std::move(call);
}

asio::awaitable<CoreResult<DsAnswer<AcceptTransferResponse>>> ds_accept_transfer(std::shared_ptr<AppState> state,
                                                                                std::string transfer_id,
                                                                                std::string acc, std::string acc_sig) {
  // The initialisers must follow the member order of AcceptTransferBody, as C++ requires for
  // designated initialisers. Both acc and acc_sig are strings, so a swap of their values would
  // still compile.
  AcceptTransferBody body{.transfer_id = std::move(transfer_id), .acc = std::move(acc), .acc_sig = std::move(acc_sig)};
  auto call = history_call<AcceptTransferResponse>(std::move(state), kHistoryAcceptPath, RequestClass::RepeatableWrite,
                                                   api::to_wire_json(body));
  co_return co_await std::move(call);
}

// StatusOk holds no data, so a successful answer says just that the service accepted the call.
// Cancel, decline and complete have this same form and differ in the path.
asio::awaitable<CoreResult<DsAnswer<StatusOk>>> ds_cancel_transfer(std::shared_ptr<AppState> state,
                                                                  std::string transfer_id) {
  auto call = history_call<StatusOk>(std::move(state), kHistoryCancelPath, RequestClass::RepeatableWrite,
                                     transfer_ref(std::move(transfer_id)));
  co_return co_await std::move(call);
}

asio::awaitable<CoreResult<DsAnswer<StatusOk>>> ds_decline_transfer(std::shared_ptr<AppState> state,
                                                                   std::string transfer_id) {
  auto call = history_call<StatusOk>(std::move(state), kHistoryDeclinePath, RequestClass::RepeatableWrite,
                                     transfer_ref(std::move(transfer_id)));
  co_return co_await std::move(call);
}

asio::awaitable<CoreResult<DsAnswer<StatusOk>>> ds_complete_transfer(std::shared_ptr<AppState> state,
                                                                    std::string transfer_id) {
  auto call = history_call<StatusOk>(std::move(state), kHistoryCompletePath, RequestClass::RepeatableWrite,
                                     transfer_ref(std::move(transfer_id)));
  co_return co_await std::move(call);
}

// The chunk is copied into the JSON request before sending, so for a while the body and its
// serialised form are both in memory. Keep this in mind if the chunk size grows.
asio::awaitable<CoreResult<DsAnswer<PutChunkResponse>>> ds_put_chunk(std::shared_ptr<AppState> state,
                                                                    PutChunkRequest body) {
  auto call = history_call<PutChunkResponse>(std::move(state), kHistoryChunkPutPath, RequestClass::RepeatableWrite,
                                             api::to_wire_json(body));
  co_return co_await std::move(call);
}

// The temporary ChunkRequest lasts until the end of the full expression, which is long enough
// because history_call takes the resulting JSON by value.
asio::awaitable<CoreResult<DsAnswer<GetChunkResponse>>> ds_get_chunk(std::shared_ptr<AppState> state,
                                                                    std::string transfer_id, std::uint32_t idx) {
  auto call = history_call<GetChunkResponse>(std::move(state), kHistoryChunkGetPath, RequestClass::RepeatableWrite,
                                             api::to_wire_json(ChunkRequest{.transfer_id = std::move(transfer_id),
                                                                            .idx = idx}));
  co_return co_await std::move(call);
}

// Fetching a chunk and acknowledging it are separate calls; ds_get_chunk doesn't send this one, so
// the caller must do so itself, passing the same transfer id and index.
asio::awaitable<CoreResult<DsAnswer<AckChunkResponse>>> ds_ack_chunk(std::shared_ptr<AppState> state,
                                                                    std::string transfer_id, std::uint32_t idx) {
  auto call = history_call<AckChunkResponse>(std::move(state), kHistoryChunkAckPath, RequestClass::RepeatableWrite,
                                             api::to_wire_json(ChunkRequest{.transfer_id = std::move(transfer_id),
                                                                            .idx = idx}));
  co_return co_await std::move(call);
}

}  // namespace venlox::core
