#pragma once
// The sign-in calls a device makes before it has a signing key: the one-time code asked
// for and checked, without any credential, and the identity creation, under the session
// token the code check handed out. The account probe is with the certificate calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/ds/device_cert_calls.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

struct RequestOtpRequest {
  std::string email;
  std::optional<std::string> lang;  // left out of the body when none
};

struct VerifyOtpRequest {
  std::string email;
  std::string code;
  std::string device_id;
  std::optional<std::string> account_id_pub;  // sign-in always sends null
};

struct VerifyOtpResponse {
  std::string user_id;
  std::string username;
  bool is_new_account = false;
  bool has_identity = false;
  SecretText session_token;
  std::int64_t session_expires_at = 0;
  std::optional<std::string> account_id_pub;  // standard base64, existing accounts only
};

// A move of the signed-in account to another address: codes are sent to both addresses, and
// the change is verified with both. `lang` is left out of the body when none.
inline constexpr std::string_view kRequestEmailChangePath = "/v1/auth/request-email-change-otp";
inline constexpr std::string_view kVerifyEmailChangePath = "/v1/auth/verify-email-change";
struct EmailChangeRequest {
  std::string new_email;
  std::optional<std::string> lang;
};
struct EmailChangeVerification {
  std::string new_email;
  std::string code;
  std::string current_code;
  std::optional<std::string> lang;
};

const api::WireRecord<EmailChangeRequest>& wire_record(std::type_identity<EmailChangeRequest>);
const api::WireRecord<EmailChangeVerification>& wire_record(std::type_identity<EmailChangeVerification>);
// The answer of a confirmed email change: {"status": "ok", "username"} (null when the account
// has none).
struct EmailChangedAnswer {
  std::string status;
  std::optional<std::string> username;
};

const api::WireRecord<RequestOtpRequest>& wire_record(std::type_identity<RequestOtpRequest>);
const api::WireRecord<VerifyOtpRequest>& wire_record(std::type_identity<VerifyOtpRequest>);
const api::WireRecord<VerifyOtpResponse>& wire_record(std::type_identity<VerifyOtpResponse>);
const api::WireRecord<EmailChangedAnswer>& wire_record(std::type_identity<EmailChangedAnswer>);

// The body of a request-otp call: "email", then "lang" only when given.
api::ordered_json to_json(const RequestOtpRequest& request);

inline constexpr std::string_view kRequestOtpPath = "/v1/auth/request-otp";
inline constexpr std::string_view kVerifyOtpPath = "/v1/auth/verify-otp";
inline constexpr std::string_view kEstablishIdentityPath = "/v1/auth/establish-identity";

// "ds_post_plain serialize: <error>"
CoreError ds_plain_serialize_error(std::string_view json_error_text);

// The POST without any credential: the session-token style with no token, one try.
asio::awaitable<CoreResult<net::HttpResponse>> ds_post_plain(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                             std::string path);

// POST /v1/auth/request-otp: a 2xx answer is not read; any other is the status error of
// "ds_post_plain".
asio::awaitable<CoreResult<void>> ds_request_otp(std::shared_ptr<AppState> state, RequestOtpRequest request);

// POST /v1/auth/verify-otp: the answer; 401 is otp_invalid, 429 otp_too_many_attempts,
// any other refusal the status error of "ds_post_plain".
asio::awaitable<CoreResult<VerifyOtpResponse>> ds_verify_otp(std::shared_ptr<AppState> state, VerifyOtpRequest request);

// A post under the session token whose 2xx answer is not read; any other status fails with
// "ds_post_session <path> <status>: <body>" as a plain message.
asio::awaitable<CoreResult<void>> ds_post_session_only(std::shared_ptr<AppState> state, std::string path,
                                                       std::optional<SecretText> session_token,
                                                       crypto::Bytes body);

}  // namespace venlox::core
