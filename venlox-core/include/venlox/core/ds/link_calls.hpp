#pragma once
// What device links and device offers exchange with the delivery service: a signed-in
// device registers a link under a claim verifier and follows its state; a new device
// claims the link with the claim (no credential) and receives a session; a new device
// without a code registers an offer and polls it until a signed-in device accepts it. And
// the account's recovery blob, read by a signed-in device or under a sign-in session. The
// records are declared once and shared with the testbed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/secret_text.hpp"

namespace venlox::core {

inline constexpr std::string_view kLinkCreatePath = "/v1/link/create";
inline constexpr std::string_view kLinkClaimPath = "/v1/link/claim";
inline constexpr std::string_view kLinkStatusPath = "/v1/link/status";
inline constexpr std::string_view kLinkOfferPath = "/v1/link/offer";
inline constexpr std::string_view kLinkPollOfferPath = "/v1/link/poll-offer";
inline constexpr std::string_view kRecoveryBlobPath = "/v1/read/recovery-blob";
inline constexpr std::string_view kRotateIdentityPath = "/v1/account/rotate-identity";
inline constexpr std::string_view kResetRecoverPath = "/v1/account/reset-recover";
inline constexpr std::string_view kWelcomesPurgePath = "/v1/welcomes/purge";

struct CreateLinkRequest {
  std::string link_id;
  std::string claim_verifier;  // standard base64 of SHA-256 of the claim
  std::optional<std::string> user_id;
};
struct CreateLinkResponse {
  std::int64_t expires_at = 0;
};

struct ClaimLinkRequest {
  std::string link_id;
  std::string claim;  // standard base64
  std::string device_id;
  std::optional<std::string> device_name;
};
// The session a claim or an accepted offer hands the new device.
struct ClaimLinkResponse {
  std::string user_id;
  std::string username;
  std::string email;
  std::optional<std::string> account_id_pub;
  SecretText session_token;
  std::int64_t session_expires_at = 0;
  friend bool operator==(const ClaimLinkResponse&, const ClaimLinkResponse&) = default;
};

struct LinkStatusRequest {
  std::string link_id;
  std::optional<std::string> user_id;
};
// "state" is one of kLinkStates; any other text does not decode.
struct LinkStatusResponse {
  std::string state;
  std::optional<std::string> new_device_id;
  std::optional<std::string> request_id;
  std::optional<std::string> device_name;
  std::optional<std::string> link_tag;
  friend bool operator==(const LinkStatusResponse&, const LinkStatusResponse&) = default;
};
inline constexpr std::string_view kLinkStates[] = {"open", "claimed", "requested", "expired"};

struct OfferLinkRequest {
  std::string link_id;
  std::string poll_verifier;  // standard base64 of SHA-256 of the poll secret
  std::string device_id;
  std::optional<std::string> device_name;
};
struct OfferLinkResponse {
  std::int64_t expires_at = 0;
};
struct PollOfferRequest {
  std::string link_id;
  std::string poll_secret;  // standard base64
};
// A missing or null session: not accepted yet.
struct PollOfferResponse {
  std::optional<ClaimLinkResponse> session;
};

// The account seed sealed under the Secret Key; every value standard base64.
struct RecoveryBlob {
  std::string salt;
  std::string nonce;
  std::string wrapped_key;
  friend bool operator==(const RecoveryBlob&, const RecoveryBlob&) = default;
};
struct RecoveryBlobResponse {
  std::optional<RecoveryBlob> blob;
};

const api::WireRecord<CreateLinkRequest>& wire_record(std::type_identity<CreateLinkRequest>);
const api::WireRecord<CreateLinkResponse>& wire_record(std::type_identity<CreateLinkResponse>);
const api::WireRecord<ClaimLinkRequest>& wire_record(std::type_identity<ClaimLinkRequest>);
const api::WireRecord<ClaimLinkResponse>& wire_record(std::type_identity<ClaimLinkResponse>);
const api::WireRecord<LinkStatusRequest>& wire_record(std::type_identity<LinkStatusRequest>);
const api::WireRecord<LinkStatusResponse>& wire_record(std::type_identity<LinkStatusResponse>);
const api::WireRecord<OfferLinkRequest>& wire_record(std::type_identity<OfferLinkRequest>);
const api::WireRecord<OfferLinkResponse>& wire_record(std::type_identity<OfferLinkResponse>);
const api::WireRecord<PollOfferRequest>& wire_record(std::type_identity<PollOfferRequest>);
const api::WireRecord<PollOfferResponse>& wire_record(std::type_identity<PollOfferResponse>);
const api::WireRecord<RecoveryBlob>& wire_record(std::type_identity<RecoveryBlob>);
const api::WireRecord<RecoveryBlobResponse>& wire_record(std::type_identity<RecoveryBlobResponse>);

// The answers read from text; the decode error carries `path`.
CoreResult<LinkStatusResponse> read_link_status_response(std::string_view path, std::string_view body);
CoreResult<PollOfferResponse> read_poll_offer_response(std::string_view path, std::string_view body);
CoreResult<ClaimLinkResponse> read_claim_link_response(std::string_view path, std::string_view body);

// POST /v1/link/create, device-signed: the link's expiry.
asio::awaitable<CoreResult<CreateLinkResponse>> ds_create_link(std::shared_ptr<AppState> state,
                                                               CreateLinkRequest request);
// POST /v1/link/claim, plain: 401 is link_code_expired, 429 link_too_many_attempts, any
// other refusal the status error of "ds_post".
asio::awaitable<CoreResult<ClaimLinkResponse>> ds_claim_link(std::shared_ptr<AppState> state,
                                                             ClaimLinkRequest request);
// POST /v1/link/status, device-signed.
asio::awaitable<CoreResult<LinkStatusResponse>> ds_link_status(std::shared_ptr<AppState> state,
                                                               LinkStatusRequest request);
// POST /v1/link/offer, plain: 429 is link_offer_limit.
asio::awaitable<CoreResult<OfferLinkResponse>> ds_offer_link(std::shared_ptr<AppState> state,
                                                             OfferLinkRequest request);
// POST /v1/link/poll-offer, plain: none for 401 (the offer is over or unknown).
asio::awaitable<CoreResult<std::optional<PollOfferResponse>>> ds_poll_offer(std::shared_ptr<AppState> state,
                                                                            PollOfferRequest request);

// POST /v1/read/recovery-blob in the automatic style: the blob, or none when the service
// keeps none. "read/recovery-blob <status>: <body>" for a refusal.
asio::awaitable<CoreResult<std::optional<RecoveryBlob>>> ds_read_recovery_blob(std::shared_ptr<AppState> state,
                                                                               std::string user_id);

}  // namespace venlox::core
