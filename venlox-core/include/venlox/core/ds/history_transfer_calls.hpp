#pragma once
// The delivery service's side of a history copy between two devices of one account: the
// signed request and acceptance it relays, the sealed chunks it holds until the receiver has
// acknowledged them, and the state of each transfer. The testbed reads the same records, so
// both sides of the wire agree on every key.
//
// Every call here is answered in four ways (DsAnswer): the decoded 2xx body, 404, 409 with its
// body text, or 429. Any other status is the error "<path> failed (<status>): <body>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kHistoryRequestPath = "/v1/history-transfer/request";
inline constexpr std::string_view kHistoryPendingPath = "/v1/history-transfer/pending";
inline constexpr std::string_view kHistoryDeclinePath = "/v1/history-transfer/decline";
inline constexpr std::string_view kHistoryAcceptPath = "/v1/history-transfer/accept";
inline constexpr std::string_view kHistoryStatusPath = "/v1/history-transfer/status";
inline constexpr std::string_view kHistoryCancelPath = "/v1/history-transfer/cancel";
inline constexpr std::string_view kHistoryChunkPutPath = "/v1/history-transfer/chunk/put";
inline constexpr std::string_view kHistoryChunkGetPath = "/v1/history-transfer/chunk/get";
inline constexpr std::string_view kHistoryChunkAckPath = "/v1/history-transfer/chunk/ack";
inline constexpr std::string_view kHistoryCompletePath = "/v1/history-transfer/complete";

// The body of status, cancel, complete and decline.
struct TransferRef {
  std::string transfer_id;
};

struct RequestTransferBody {
  std::string transfer_id;
  std::string src_device_id;
  std::string via;
  std::string req;      // standard base64 of the signed request bytes
  std::string req_sig;  // standard base64 of their signature
};
struct RequestTransferResponse {
  std::int64_t expires_at = 0;
};

struct PendingTransfer {
  std::string transfer_id;
  std::string dst_device_id;
  std::string via;
  std::string req;
  std::string req_sig;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};
struct PendingTransfersResponse {
  std::vector<PendingTransfer> requests;
};

struct AcceptTransferBody {
  std::string transfer_id;
  std::string acc;
  std::string acc_sig;
};
struct AcceptTransferResponse {
  std::int64_t expires_at = 0;
};

// The service's states of a transfer, in this order; any other text does not decode.
enum class DsTransferState : std::uint8_t { requested, accepted, completed, declined, cancelled };
std::string_view ds_transfer_state_text(DsTransferState state);

struct TransferStatusResponse {
  std::string transfer_id;
  std::string src_device_id;
  std::string dst_device_id;
  std::string via;
  DsTransferState state = DsTransferState::requested;
  std::string req;
  std::string req_sig;
  std::optional<std::string> acc;
  std::optional<std::string> acc_sig;
  std::int64_t acked_through = -1;   // -1 while nothing is acknowledged
  std::int64_t stored_through = -1;  // -1 while nothing is held
  std::int64_t expires_at = 0;
};

// The "ok" answer of cancel, complete and decline: an object whose `status` is "ok"; other
// members are ignored.
struct StatusOk {
  friend bool operator==(const StatusOk&, const StatusOk&) = default;
};

struct PutChunkRequest {
  std::string transfer_id;
  std::uint32_t idx = 0;
  std::string sealed;  // standard base64 of the sealed chunk
};
struct PutChunkResponse {
  std::int64_t acked_through = -1;
};

// The body of chunk/get and chunk/ack.
struct ChunkRequest {
  std::string transfer_id;
  std::uint32_t idx = 0;
};
struct GetChunkResponse {
  std::optional<std::string> sealed;  // none while the service does not hold that index
  std::int64_t acked_through = -1;
};
struct AckChunkResponse {
  std::int64_t acked_through = -1;
};

const api::WireRecord<TransferRef>& wire_record(std::type_identity<TransferRef>);
const api::WireRecord<RequestTransferBody>& wire_record(std::type_identity<RequestTransferBody>);
const api::WireRecord<RequestTransferResponse>& wire_record(std::type_identity<RequestTransferResponse>);
const api::WireRecord<PendingTransfer>& wire_record(std::type_identity<PendingTransfer>);
const api::WireRecord<PendingTransfersResponse>& wire_record(std::type_identity<PendingTransfersResponse>);
const api::WireRecord<AcceptTransferBody>& wire_record(std::type_identity<AcceptTransferBody>);
const api::WireRecord<AcceptTransferResponse>& wire_record(std::type_identity<AcceptTransferResponse>);
const api::WireRecord<TransferStatusResponse>& wire_record(std::type_identity<TransferStatusResponse>);
const api::WireRecord<PutChunkRequest>& wire_record(std::type_identity<PutChunkRequest>);
const api::WireRecord<PutChunkResponse>& wire_record(std::type_identity<PutChunkResponse>);
const api::WireRecord<ChunkRequest>& wire_record(std::type_identity<ChunkRequest>);
const api::WireRecord<GetChunkResponse>& wire_record(std::type_identity<GetChunkResponse>);
const api::WireRecord<AckChunkResponse>& wire_record(std::type_identity<AckChunkResponse>);

// The "ok" answer written as the service writes it: {"status":"ok"}.
api::ordered_json status_ok_json();
// Reads an "ok" answer: true for an object with exactly one `status` member whose value is
// "ok" (other members ignored); false for anything else.
bool parse_ok_status(std::string_view body);

// The four answers of a history-transfer call.
struct DsNotFound {
  friend bool operator==(const DsNotFound&, const DsNotFound&) = default;
};
struct DsConflict {
  std::string text;
  friend bool operator==(const DsConflict&, const DsConflict&) = default;
};
struct DsRateLimited {
  friend bool operator==(const DsRateLimited&, const DsRateLimited&) = default;
};
template <class T>
using DsAnswer = std::variant<T, DsNotFound, DsConflict, DsRateLimited>;

// An answer as it came: its status and its body (none when the body could not be read, with
// the reader's text).
struct RawDsAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> body;
  std::string unread_reason;
};

// "<path> failed (<code> <reason phrase>): <text>".
CoreError history_call_failed(std::string_view path, std::uint16_t status, std::string_view text);

// The "ok" answer of `path`, or its decode error.
CoreResult<StatusOk> decode_status_ok(std::string_view path, std::string_view body);

// Lossy UTF-8 of the body, empty when none.
std::string answer_text(const RawDsAnswer& raw);

// The answer of one call: a 2xx body decoded as T (a body that cannot be read or decoded is
// "ds_post <path> decode: <reason>"), 404, 409 with the body as text (invalid UTF-8 replaced
// by U+FFFD, an unreadable body empty), 429, or the failure of any other status.
template <class T>
CoreResult<DsAnswer<T>> classify_history_answer(std::string_view path, const RawDsAnswer& raw) {
  if (raw.status >= 200 && raw.status <= 299) {
    if (!raw.body) return std::unexpected(ds_decode_error(path, raw.unread_reason));
    CoreResult<T> decoded = [&] {
      if constexpr (std::is_same_v<T, StatusOk>) return decode_status_ok(path, *raw.body);
      else return decode_record<T>(path, *raw.body);
    }();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return DsAnswer<T>(std::in_place_index<0>, std::move(*decoded));
  }
  switch (raw.status) {
    case 404: return DsAnswer<T>(DsNotFound{});
    case 409: return DsAnswer<T>(DsConflict{answer_text(raw)});
    case 429: return DsAnswer<T>(DsRateLimited{});
    default: return std::unexpected(history_call_failed(path, raw.status, answer_text(raw)));
  }
}

// One signed POST of `request` to `path`; the answer whatever its status.
asio::awaitable<CoreResult<RawDsAnswer>> ds_history_post(std::shared_ptr<AppState> state, std::string path,
                                                         RequestClass request_class, api::ordered_json request);

// The calls, each sent once by this code (ds_post may resend a repeatable one once after a
// connection failure). Status, pending and request are never resent.
asio::awaitable<CoreResult<DsAnswer<RequestTransferResponse>>> ds_request_transfer(std::shared_ptr<AppState> state,
                                                                                  RequestTransferBody body);
asio::awaitable<CoreResult<DsAnswer<PendingTransfersResponse>>> ds_pending_transfers(std::shared_ptr<AppState> state);
asio::awaitable<CoreResult<DsAnswer<TransferStatusResponse>>> ds_transfer_status(std::shared_ptr<AppState> state,
                                                                                std::string transfer_id);
asio::awaitable<CoreResult<DsAnswer<AcceptTransferResponse>>> ds_accept_transfer(std::shared_ptr<AppState> state,
                                                                                std::string transfer_id,
                                                                                std::string acc, std::string acc_sig);
asio::awaitable<CoreResult<DsAnswer<StatusOk>>> ds_cancel_transfer(std::shared_ptr<AppState> state,
                                                                  std::string transfer_id);
asio::awaitable<CoreResult<DsAnswer<StatusOk>>> ds_decline_transfer(std::shared_ptr<AppState> state,
                                                                   std::string transfer_id);
asio::awaitable<CoreResult<DsAnswer<StatusOk>>> ds_complete_transfer(std::shared_ptr<AppState> state,
                                                                    std::string transfer_id);
asio::awaitable<CoreResult<DsAnswer<PutChunkResponse>>> ds_put_chunk(std::shared_ptr<AppState> state,
                                                                    PutChunkRequest body);
asio::awaitable<CoreResult<DsAnswer<GetChunkResponse>>> ds_get_chunk(std::shared_ptr<AppState> state,
                                                                    std::string transfer_id, std::uint32_t idx);
asio::awaitable<CoreResult<DsAnswer<AckChunkResponse>>> ds_ack_chunk(std::shared_ptr<AppState> state,
                                                                    std::string transfer_id, std::uint32_t idx);

}  // namespace venlox::core
