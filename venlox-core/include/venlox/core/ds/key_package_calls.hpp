#pragma once
// The delivery-service side of this device's key packages and welcomes: publishing a stock
// (appended, or replacing the whole stock), reading how much of it is left and which
// devices of some users hold any, claiming another device's package, fetching the welcomes
// waiting for this device and acknowledging the handled ones. The records are declared
// once and shared with the testbed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kPublishKeyPackagesPath = "/v1/key-packages";
inline constexpr std::string_view kReplenishKeyPackagesPath = "/v1/key-packages/replenish";
inline constexpr std::string_view kReadKeyPackagesPath = "/v1/read/key-packages";
inline constexpr std::string_view kClaimKeyPackagePath = "/v1/key-packages/claim";
inline constexpr std::string_view kFetchWelcomesPath = "/v1/welcomes/fetch";
inline constexpr std::string_view kAckWelcomesPath = "/v1/welcomes/ack";
inline constexpr std::string_view kWelcomeResetPath = "/v1/welcomes/reset";

// Every key package of this device is built, counted and published in this suite.
inline constexpr std::uint16_t kKeyPackageSuite = 0x0052;

// One published key package: its hash reference in lowercase hex and its TLS encoding in
// standard base64. `last_resort` is written only for the last-resort package.
struct PublishedKeyPackage {
  std::string ref_hash;
  std::string key_package;
  std::optional<std::int64_t> ciphersuite;
  std::optional<bool> last_resort;
  friend bool operator==(const PublishedKeyPackage&, const PublishedKeyPackage&) = default;
};

// The body of both publication paths (appending and replacing).
struct PublishKeyPackagesRequest {
  std::string device_id;
  std::vector<PublishedKeyPackage> packages;
  std::string user_id;
};

struct KeyPackagesRequest {
  std::optional<std::int64_t> count_for_ciphersuite;
  std::vector<std::string> pairs_for_user_ids;
  std::optional<std::int64_t> pairs_ciphersuite;
};

// Every key optional: an absent count is 0, an absent list empty.
struct KeyPackagesResponse {
  std::optional<std::int64_t> unclaimed;
  std::optional<bool> has_last_resort;
  std::vector<DevicePair> pairs;
};

struct ClaimKeyPackageRequest {
  std::string target_user_id;
  std::optional<std::string> target_device_id;
  std::optional<std::int64_t> ciphersuite;
};

struct ClaimKeyPackageResponse {
  std::string ref_hash;  // read and not used
  std::string key_package;
};

struct FetchWelcomesRequest {
  std::string user_id;
  std::string device_id;
  std::int64_t count_key_packages_in_suite = kKeyPackageSuite;
};

struct AckWelcomesRequest {
  std::vector<std::string> welcome_ids;
  std::string user_id;
};

// Asks for this device's welcomes to be delivered again, also those it acknowledged: a
// device whose group state was lost learns from them which conversations to re-join.
// "device_id" is null when the device id could not be read.
struct WelcomeResetRequest {
  std::optional<std::string> device_id;
  std::string user_id;
};

const api::WireRecord<PublishedKeyPackage>& wire_record(std::type_identity<PublishedKeyPackage>);
const api::WireRecord<PublishKeyPackagesRequest>& wire_record(std::type_identity<PublishKeyPackagesRequest>);
const api::WireRecord<KeyPackagesRequest>& wire_record(std::type_identity<KeyPackagesRequest>);
const api::WireRecord<KeyPackagesResponse>& wire_record(std::type_identity<KeyPackagesResponse>);
const api::WireRecord<ClaimKeyPackageRequest>& wire_record(std::type_identity<ClaimKeyPackageRequest>);
const api::WireRecord<ClaimKeyPackageResponse>& wire_record(std::type_identity<ClaimKeyPackageResponse>);
const api::WireRecord<FetchWelcomesRequest>& wire_record(std::type_identity<FetchWelcomesRequest>);
const api::WireRecord<AckWelcomesRequest>& wire_record(std::type_identity<AckWelcomesRequest>);
const api::WireRecord<WelcomeResetRequest>& wire_record(std::type_identity<WelcomeResetRequest>);

// The publication body as sent: keys in declared order, and "last_resort" left out of every
// entry that does not carry it as true.
api::ordered_json publish_key_packages_json(const PublishKeyPackagesRequest& request);

// Posts the body to `path` (appending or replacing), never resent; a 2xx answer is success
// and its body is not read; any other status is the "ds_post" status error of the path.
asio::awaitable<CoreResult<void>> ds_publish_key_packages(std::shared_ptr<AppState> state, std::string path,
                                                          PublishKeyPackagesRequest request);

// POST /v1/read/key-packages.
asio::awaitable<CoreResult<KeyPackagesResponse>> ds_read_key_packages(std::shared_ptr<AppState> state,
                                                                      KeyPackagesRequest request);

// The (user, device) pairs of `user_ids` that hold key packages in `suite`; no users:
// empty at once, nothing sent.
asio::awaitable<CoreResult<std::vector<DevicePair>>> key_package_holders(std::shared_ptr<AppState> state,
                                                                         std::vector<std::string> user_ids,
                                                                         std::optional<std::int64_t> suite);

// Claims a key package of the target device (any device when none is named) in `suite`:
// its TLS encoding, none on a 404, or the error ("ds_claim_key_package <status>: <body>",
// the decode error of the path, "ds_claim_key_package base64: <error>"). The bytes are not
// checked here: the caller decodes and validates them.
asio::awaitable<CoreResult<std::optional<crypto::Bytes>>> ds_claim_key_package(
    std::shared_ptr<AppState> state, std::string target_user_id, std::optional<std::string> target_device_id,
    std::uint16_t suite);

// The welcomes waiting for this device with the stock fields (resent once after a
// connection failure); a body that does not decode is "ds_post /v1/welcomes/fetch decode: ..".
asio::awaitable<CoreResult<FetchWelcomesResponse>> ds_fetch_welcomes(std::shared_ptr<AppState> state,
                                                                     FetchWelcomesRequest request);

// Posts the acknowledgement, never resent. The answer comes back whatever its status: the
// caller only logs a failure.
asio::awaitable<CoreResult<net::HttpResponse>> ds_ack_welcomes(std::shared_ptr<AppState> state,
                                                               AckWelcomesRequest request);

}  // namespace venlox::core
