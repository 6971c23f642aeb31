#pragma once
// The source's view of the requests other devices of the account addressed to it. The service
// only relays them, so each is checked here before the user may see, approve or decline it:
// it must decode, stay in bounds, name this account, this device and the listed transfer, be
// fresh, and be signed by a certified device of the account. A request this device already
// holds a row for (in any state) has been answered and is never offered again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/sibling_device.hpp"

namespace venlox::engine::history_transfer {

// A request may be 25 minutes old, or 10 minutes ahead of this device's clock.
inline constexpr std::int64_t kRequestMaxAgeSecs = 1500;
inline constexpr std::int64_t kRequestMaxAheadSecs = 600;

struct VerifiedRequest {
  core::PendingTransfer pending;
  Req req;
  crypto::Bytes req_bytes;  // exactly as signed
  SiblingDevice requester;
};

// What the checks that need nothing outside this device make of one listed request.
struct LocallyChecked {
  Req req;
  crypto::Bytes req_bytes;
  crypto::Bytes req_sig;
};
// The request, or the refusal text of the first check it fails (decoding, size, parsing,
// bounds, identity, freshness against `now_secs`).
std::variant<LocallyChecked, std::string> check_pending_locally(const core::PendingTransfer& pending,
                                                                std::string_view user_id, std::string_view device_id,
                                                                std::int64_t now_secs);
// The rest, against the requester's row as the service listed it (none: "requester unknown").
std::variant<SiblingDevice, std::string> check_requester(const LocallyChecked& request,
                                                         const std::optional<core::DeviceRow>& row,
                                                         crypto::ByteView account_pub);

asio::awaitable<core::CoreResult<std::vector<VerifiedRequest>>> fetch_verified_pending(
    std::shared_ptr<core::AppState> state);
// The first entry listed under `transfer_id`.
std::optional<VerifiedRequest> take_verified_request(std::vector<VerifiedRequest> requests,
                                                     std::string_view transfer_id);

// "1970-01-02T00:00:00Z"; a count outside the calendar gives second 0.
std::string rfc3339_from_unix_secs(std::int64_t secs);

struct PendingRequestView {
  std::string transfer_id;
  std::string requester_device_id;
  std::optional<std::string> requester_device_name;
  std::optional<std::string> requester_added_at;
  std::string via;
  bool pin_required = true;
  std::string created_at;
  friend bool operator==(const PendingRequestView&, const PendingRequestView&) = default;
};
PendingRequestView pending_request_view(const VerifiedRequest& request, bool pin_required);
// The seven keys in order; the listing as a compact array.
api::ordered_json pending_request_json(const PendingRequestView& view);
api::ordered_json pending_requests_json(const std::vector<PendingRequestView>& views);

asio::awaitable<core::CoreResult<std::vector<PendingRequestView>>> list_pending_history_transfer_requests(
    std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::history_transfer
