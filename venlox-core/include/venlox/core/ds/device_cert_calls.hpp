#pragma once
// The unsigned calls around a device certificate: the account probe (does the account
// exist, has it an identity, under which version) and the publication of this device's
// certificate, by session token or, once the session is spent, plainly, where the
// certificate itself is the credential.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/ds_post.hpp"

namespace venlox::core {

inline constexpr std::string_view kAccountProbePath = "/v1/auth/account-probe";
inline constexpr std::string_view kPublishDeviceCertPath = "/v1/auth/publish-device-cert";

// Body of POST /v1/auth/account-probe is {"user_id"} (UserIdRequest); this is its answer.
struct AccountProbeResponse {
  bool exists = false;
  bool has_identity = false;
  std::optional<std::uint64_t> identity_version;
};

// Body of POST /v1/auth/publish-device-cert; byte values in standard base64.
struct PublishDeviceCertRequest {
  std::string device_id;
  std::string device_cert;
  std::uint64_t cert_issued_at = 0;
  std::uint32_t cert_identity_version = 0;
  std::string mls_signature_pub;
  std::string mls_signature_pub_pq;
  std::optional<std::string> user_id;
};

const api::WireRecord<AccountProbeResponse>& wire_record(std::type_identity<AccountProbeResponse>);
const api::WireRecord<PublishDeviceCertRequest>& wire_record(std::type_identity<PublishDeviceCertRequest>);

// "ds_post_session serialize: <error>", for every session-style body that cannot be written.
CoreError ds_session_serialize_error(std::string_view json_error_text);

// The plain POST of {"user_id"}. Another status than 2xx: "account-probe <status>: <body>".
asio::awaitable<CoreResult<AccountProbeResponse>> probe_account(std::shared_ptr<AppState> state,
                                                                std::string user_id);

// Publishes the certificate; the answer's body is not read. With a session token a refusal
// reads "ds_post_session <path> <status>: <body>", without one "publish-device-cert
// (cert-validity) <status>: <body>".
asio::awaitable<CoreResult<void>> ds_publish_device_cert(std::shared_ptr<AppState> state,
                                                         std::optional<SecretText> session_token,
                                                         PublishDeviceCertRequest request);

}  // namespace venlox::core
