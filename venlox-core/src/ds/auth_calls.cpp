/*
 * Runs the calls that request and verify a one-time code, offers a post that carries an optional
 * session token, and defines the JSON of sign-in and email change. The two code calls serialise
 * their request, send it through ds_post_plain without a session, log the HTTP status, then check
 * it. Verification goes on to read the answer's text and decode it. Each step returns its error at
 * once, so later steps can rely on the earlier result.
 */
#include "venlox/core/ds/auth_calls.hpp"

#include <fmt/core.h>

#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/secret_field.hpp"
#include "post_labels.hpp"

namespace venlox::core {

namespace {

using api::WireField;
using api::field;

constexpr WireField<RequestOtpRequest> kRequestOtpFields[] = {field<&RequestOtpRequest::email>("email"),
                                                              field<&RequestOtpRequest::lang>("lang")};
constexpr api::WireRecord<RequestOtpRequest> kRequestOtp{"struct RequestOtpRequest", kRequestOtpFields};

// `lang` is left out of the JSON when it has its default value, so these two email change requests
// need no clean-up after to_wire_json, unlike RequestOtpRequest.
constexpr WireField<EmailChangeRequest> kEmailChangeFields[] = {
    field<&EmailChangeRequest::new_email>("new_email"),
    api::field_left_out_when_default<&EmailChangeRequest::lang>("lang")};
constexpr api::WireRecord<EmailChangeRequest> kEmailChange{"struct EmailChangeRequest", kEmailChangeFields};

constexpr WireField<EmailChangeVerification> kEmailChangeVerificationFields[] = {
    field<&EmailChangeVerification::new_email>("new_email"), field<&EmailChangeVerification::code>("code"),
    field<&EmailChangeVerification::current_code>("current_code"),
    api::field_left_out_when_default<&EmailChangeVerification::lang>("lang")};
constexpr api::WireRecord<EmailChangeVerification> kEmailChangeVerification{"struct EmailChangeVerification",
                                                                            kEmailChangeVerificationFields};

constexpr WireField<VerifyOtpRequest> kVerifyOtpFields[] = {
    field<&VerifyOtpRequest::email>("email"), field<&VerifyOtpRequest::code>("code"),
    field<&VerifyOtpRequest::device_id>("device_id"), field<&VerifyOtpRequest::account_id_pub>("account_id_pub")};
constexpr api::WireRecord<VerifyOtpRequest> kVerifyOtp{"struct VerifyOtpRequest", kVerifyOtpFields};

// `session_token` is declared through secret_field, unlike the six fields around it; keep it so
// when editing this list.
constexpr WireField<VerifyOtpResponse> kVerifyOtpResponseFields[] = {
    field<&VerifyOtpResponse::user_id>("user_id"),
    field<&VerifyOtpResponse::username>("username"),
    field<&VerifyOtpResponse::is_new_account>("is_new_account"),
    field<&VerifyOtpResponse::has_identity>("has_identity"),
    secret_field<&VerifyOtpResponse::session_token>("session_token"),
    field<&VerifyOtpResponse::session_expires_at>("session_expires_at"),
    field<&VerifyOtpResponse::account_id_pub>("account_id_pub")};
constexpr api::WireRecord<VerifyOtpResponse> kVerifyOtpResponse{"struct VerifyOtpResponse", kVerifyOtpResponseFields};

constexpr WireField<EmailChangedAnswer> kEmailChangedFields[] = {field<&EmailChangedAnswer::status>("status"),
                                                                  field<&EmailChangedAnswer::username>("username")};
constexpr api::WireRecord<EmailChangedAnswer> kEmailChanged{"struct EmailChangedAnswer", kEmailChangedFields};

// The plain style's body: the serialiser's failure carries its own label.
CoreResult<crypto::Bytes> plain_body(const api::ordered_json& request) {
  // Serialising comes before any network step, so a request that cannot be written is never sent.
  auto body = write_request_body(request, "ds_post_plain");
  if (!body) return std::unexpected(std::move(body.error()));
  return body;
}

// Gives decode_answer a function it can call for the chosen answer type, with the template
// argument fixed at the call site.
template <class T>
T read_record(const api::JsonValue& value, bool& failed) {
  return read_answer_record<T>(value, failed);
}

}  // namespace

const api::WireRecord<EmailChangeRequest>& wire_record(std::type_identity<EmailChangeRequest>) { return kEmailChange; }
const api::WireRecord<EmailChangeVerification>& wire_record(std::type_identity<EmailChangeVerification>) {
  return kEmailChangeVerification;
}
const api::WireRecord<RequestOtpRequest>& wire_record(std::type_identity<RequestOtpRequest>) { return kRequestOtp; }
const api::WireRecord<VerifyOtpRequest>& wire_record(std::type_identity<VerifyOtpRequest>) { return kVerifyOtp; }
const api::WireRecord<EmailChangedAnswer>& wire_record(std::type_identity<EmailChangedAnswer>) {
  return kEmailChanged;
}
const api::WireRecord<VerifyOtpResponse>& wire_record(std::type_identity<VerifyOtpResponse>) {
  return kVerifyOtpResponse;
}

// An unset `lang` must be absent from the body, and the field table lists it as a plain field, so
// the key is removed after writing. Use this function rather than to_wire_json for this request,
// or the key stays in. A `lang` that is set is sent as it stands.
api::ordered_json to_json(const RequestOtpRequest& request) {
  api::ordered_json body = api::to_wire_json(request);
  if (!request.lang) body.erase("lang");
  return body;
}

// Builds the error text for a failed serialisation from the JSON library's message; "x" becomes
// "ds_post_plain serialize: x".
CoreError ds_plain_serialize_error(std::string_view json_error_text) {
  return CoreError::message(fmt::format("ds_post_plain serialize: {}", json_error_text));
}

asio::awaitable<CoreResult<net::HttpResponse>> ds_post_plain(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                             std::string path) {
  // The std::nullopt is the session token: calls in the plain style go out without one, as they
  // run where the user may not be signed in yet.
  auto ds_post_session_call = ds_post_session(std::move(body), state, std::move(path), kDsPostPlainLabel, std::nullopt);
  co_return co_await std::move(ds_post_session_call);
}

asio::awaitable<CoreResult<void>> ds_request_otp(std::shared_ptr<AppState> state, RequestOtpRequest request) {
  const std::string path(kRequestOtpPath);
  auto body = plain_body(to_json(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // `path` is copied into the call because the status check below names it again; the body is
  // moved, as it is not needed after sending.
  auto ds_post_plain_call = ds_post_plain(std::move(*body), state, path);
  auto response = co_await std::move(ds_post_plain_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Logged before the status check so that refused requests leave a line too. The line holds the
  // status and not the email.
  diag_logf("[auth] request_otp: DS responded HTTP {}", http_status_text(response->status));
  auto ds_response_check_status_call = ds_response_check_status(std::move(*response), path, kDsPostPlainLabel);
  auto checked = co_await std::move(ds_response_check_status_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Success says just that the status check passed; the answer's body is not read.
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<VerifyOtpResponse>> ds_verify_otp(std::shared_ptr<AppState> state, VerifyOtpRequest request) {
  const std::string path(kVerifyOtpPath);
  auto body = plain_body(api::to_wire_json(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ds_post_plain_call = ds_post_plain(std::move(*body), state, path);
  auto response = co_await std::move(ds_post_plain_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  diag_logf("[auth] verify_otp: DS responded HTTP {}", http_status_text(response->status));
  // These two statuses have a meaning of their own here: 401 is a wrong code, 429 too many tries.
  // They must be tested before ds_response_check_status, which takes the response over and would
  // report them as general failures.
  if (response->status == 401) co_return std::unexpected(CoreError::user(CoreErrorCode::OtpInvalid));
  if (response->status == 429) co_return std::unexpected(CoreError::user(CoreErrorCode::OtpTooManyAttempts));
  auto ds_response_check_status_call = ds_response_check_status(std::move(*response), path, kDsPostPlainLabel);
  auto checked = co_await std::move(ds_response_check_status_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The checked result carries the response onward, so the body is read from it and not from the
  // `response` moved away above.
  auto read_answer_text_call = read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(read_answer_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<VerifyOtpResponse>(path, *text, read_record<VerifyOtpResponse>);
}

// Posts a ready-made body and reports just success or failure. Without a token the post still goes
// out, with an empty optional passed down, so a caller that needs a session must supply one.
asio::awaitable<CoreResult<void>> ds_post_session_only(std::shared_ptr<AppState> state, std::string path,
                                                       std::optional<SecretText> session_token,
                                                       crypto::Bytes body) {
  auto ds_post_session_call = ds_post_session(std::move(body), state, path, kDsPostSessionLabel, std::move(session_token));
  auto response = co_await std::move(ds_post_session_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto ds_response_check_status_call = ds_response_check_status(std::move(*response), path, kDsPostSessionLabel);
  auto checked = co_await std::move(ds_response_check_status_call);
  if (checked) co_return CoreResult<void>{};
  // A plain message, not a status error: only its text tells a 5xx apart.
  const auto* refused = checked.error().downcast<DsRefused>();
  // A DsRefused error is flattened to its display text, so callers can no longer downcast it;
  // other errors pass through with their type intact. `refused` points into `checked`, which must
  // stay alive and unmoved until display() has run. The conditional evaluates one branch, so the
  // move cannot happen first.
  co_return std::unexpected(refused ? CoreError::message(refused->display()) : std::move(checked.error()));
}

}  // namespace venlox::core
