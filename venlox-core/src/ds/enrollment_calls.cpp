#include "venlox/core/ds/enrollment_calls.hpp"

#include <fmt/format.h>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<EnrollmentRequestBody> kRequestBodyFields[] = {
    field<&EnrollmentRequestBody::request_id>("request_id"),
    field<&EnrollmentRequestBody::new_device_ephemeral_pub>("new_device_ephemeral_pub"),
    field<&EnrollmentRequestBody::new_device_kem_pub>("new_device_kem_pub"),
    field<&EnrollmentRequestBody::verification_code>("verification_code"),
    field<&EnrollmentRequestBody::created_at>("created_at"),
    field<&EnrollmentRequestBody::expires_at>("expires_at"),
    field<&EnrollmentRequestBody::link_tag>("link_tag")};
constexpr api::WireRecord<EnrollmentRequestBody> kRequestBody{"struct EnrollmentRequestBody", kRequestBodyFields};

constexpr WireField<ReadEnrollmentBody> kReadBodyFields[] = {
    field<&ReadEnrollmentBody::request_id>("request_id"),
    field<&ReadEnrollmentBody::want_approval_fields>("want_approval_fields")};
constexpr api::WireRecord<ReadEnrollmentBody> kReadBody{"struct ReadEnrollmentBody", kReadBodyFields};

constexpr WireField<EnrollmentRequestRow> kEnrollmentRequestRowFields[] = {
    field<&EnrollmentRequestRow::id>("id"),
    field<&EnrollmentRequestRow::user_id>("user_id"),
    field<&EnrollmentRequestRow::new_device_id>("new_device_id"),
    field<&EnrollmentRequestRow::new_device_ephemeral_pub>("new_device_ephemeral_pub"),
    field<&EnrollmentRequestRow::new_device_kem_pub>("new_device_kem_pub"),
    field<&EnrollmentRequestRow::verification_code>("verification_code"),
    field<&EnrollmentRequestRow::status>("status"),
    field<&EnrollmentRequestRow::approved_by_device_id>("approved_by_device_id"),
    field<&EnrollmentRequestRow::wrapped_account_key>("wrapped_account_key"),
    field<&EnrollmentRequestRow::created_at>("created_at"),
    field<&EnrollmentRequestRow::expires_at>("expires_at")};
constexpr api::WireRecord<EnrollmentRequestRow> kEnrollmentRequestRow{"struct EnrollmentRequestRow", kEnrollmentRequestRowFields};

constexpr WireField<EnrollmentRequestResponse> kEnrollmentRequestResponseFields[] = {
    field<&EnrollmentRequestResponse::request>("request")};
constexpr api::WireRecord<EnrollmentRequestResponse> kEnrollmentRequestResponse{"struct EnrollmentRequestResponse", kEnrollmentRequestResponseFields};

constexpr WireField<PendingEnrollmentsResponse> kPendingEnrollmentsResponseFields[] = {
    field<&PendingEnrollmentsResponse::requests>("requests")};
constexpr api::WireRecord<PendingEnrollmentsResponse> kPendingEnrollmentsResponse{"struct PendingEnrollmentsResponse", kPendingEnrollmentsResponseFields};

constexpr WireField<ApproveEnrollmentRequest> kApproveFields[] = {
    field<&ApproveEnrollmentRequest::request_id>("request_id"),
    field<&ApproveEnrollmentRequest::wrapped_account_key>("wrapped_account_key"),
    field<&ApproveEnrollmentRequest::approved_by_device_id>("approved_by_device_id"),
    field<&ApproveEnrollmentRequest::user_id>("user_id")};
constexpr api::WireRecord<ApproveEnrollmentRequest> kApprove{"struct ApproveEnrollmentRequest", kApproveFields};

constexpr WireField<RejectEnrollmentRequest> kRejectFields[] = {
    field<&RejectEnrollmentRequest::request_id>("request_id"),
    field<&RejectEnrollmentRequest::approved_by_device_id>("approved_by_device_id"),
    field<&RejectEnrollmentRequest::user_id>("user_id")};
constexpr api::WireRecord<RejectEnrollmentRequest> kReject{"struct RejectEnrollmentRequest", kRejectFields};

constexpr WireField<SecurityEventCursor> kSecurityEventCursorFields[] = {field<&SecurityEventCursor::created_at>("created_at"),
                                                            field<&SecurityEventCursor::id>("id")};
constexpr api::WireRecord<SecurityEventCursor> kSecurityEventCursor{"struct SecurityEventCursor", kSecurityEventCursorFields};

constexpr WireField<SecurityEventRow> kEventRowFields[] = {
    field<&SecurityEventRow::id>("id"), field<&SecurityEventRow::kind>("kind"),
    field<&SecurityEventRow::device_id>("device_id"), field<&SecurityEventRow::created_at>("created_at"),
    field<&SecurityEventRow::metadata>("metadata")};
constexpr api::WireRecord<SecurityEventRow> kEventRow{"struct SecurityEventRow", kEventRowFields};

constexpr WireField<SecurityEventsResponse> kEventsFields[] = {
    field<&SecurityEventsResponse::events>("events"), field<&SecurityEventsResponse::next_cursor>("next_cursor")};
constexpr api::WireRecord<SecurityEventsResponse> kEvents{"struct SecurityEventsResponse", kEventsFields};

constexpr WireField<ReadSecurityEventsBody> kReadEventsFields[] = {
    field<&ReadSecurityEventsBody::user_id>("user_id"), field<&ReadSecurityEventsBody::limit>("limit"),
    field<&ReadSecurityEventsBody::before>("before"), field<&ReadSecurityEventsBody::kinds>("kinds")};
constexpr api::WireRecord<ReadSecurityEventsBody> kReadEvents{"struct ReadSecurityEventsBody", kReadEventsFields};

// The object form without the optional keys that are written only when they hold a value.
api::ordered_json without_null_keys(api::ordered_json object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto found = object.find(std::string(key));
    if (found != object.end() && found->is_null()) object.erase(found);
  }
  return object;
}

const std::string kReadEnrollmentLabel = "read/enrollment";
const std::string kEnrollmentCallsSignedLabel = "ds_post";

}  // namespace

const api::WireRecord<EnrollmentRequestBody>& wire_record(std::type_identity<EnrollmentRequestBody>) {
  return kRequestBody;
}
const api::WireRecord<ReadEnrollmentBody>& wire_record(std::type_identity<ReadEnrollmentBody>) { return kReadBody; }
const api::WireRecord<EnrollmentRequestRow>& wire_record(std::type_identity<EnrollmentRequestRow>) { return kEnrollmentRequestRow; }
const api::WireRecord<EnrollmentRequestResponse>& wire_record(std::type_identity<EnrollmentRequestResponse>) {
  return kEnrollmentRequestResponse;
}
const api::WireRecord<PendingEnrollmentsResponse>& wire_record(std::type_identity<PendingEnrollmentsResponse>) {
  return kPendingEnrollmentsResponse;
}
const api::WireRecord<ApproveEnrollmentRequest>& wire_record(std::type_identity<ApproveEnrollmentRequest>) {
  return kApprove;
}
const api::WireRecord<RejectEnrollmentRequest>& wire_record(std::type_identity<RejectEnrollmentRequest>) {
  return kReject;
}
const api::WireRecord<SecurityEventCursor>& wire_record(std::type_identity<SecurityEventCursor>) { return kSecurityEventCursor; }
const api::WireRecord<SecurityEventRow>& wire_record(std::type_identity<SecurityEventRow>) { return kEventRow; }
const api::WireRecord<SecurityEventsResponse>& wire_record(std::type_identity<SecurityEventsResponse>) {
  return kEvents;
}
const api::WireRecord<ReadSecurityEventsBody>& wire_record(std::type_identity<ReadSecurityEventsBody>) {
  return kReadEvents;
}

api::ordered_json write_enrollment_request_body(const EnrollmentRequestBody& body) {
  return without_null_keys(api::to_wire_json(body), {"new_device_kem_pub"});
}

api::ordered_json write_read_enrollment_body(const ReadEnrollmentBody& body) { return api::to_wire_json(body); }

api::ordered_json write_read_security_events_body(const ReadSecurityEventsBody& body) {
  return without_null_keys(api::to_wire_json(body), {"before", "kinds"});
}

CoreResult<std::optional<EnrollmentRequestRow>> read_enrollment_request_response(std::string_view path,
                                                                                  std::string_view body) {
  auto response = decode_record<EnrollmentRequestResponse>(path, body);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->request);
}

CoreResult<PendingEnrollmentsResponse> read_pending_enrollments_response(std::string_view path,
                                                                         std::string_view body) {
  return decode_record<PendingEnrollmentsResponse>(path, body);
}

CoreResult<SecurityEventsResponse> read_security_events_response(std::string_view path, std::string_view body) {
  return decode_record<SecurityEventsResponse>(path, body);
}

asio::awaitable<CoreResult<void>> ds_post_enrollment_request(std::shared_ptr<AppState> state,
                                                             std::optional<SecretText> session_token,
                                                             EnrollmentRequestBody body) {
  auto bytes = write_request_body(write_enrollment_request_body(body), "ds_post_session");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto post_call = ds_post_session_only(state, std::string(kEnrollmentRequestPath), std::move(session_token),
                                        std::move(*bytes));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<std::optional<EnrollmentRequestRow>>> ds_read_enrollment(std::shared_ptr<AppState> state,
                                                                                   ReadEnrollmentBody body) {
  const std::string path(kReadEnrollmentPath);
  const bool signed_read = body.want_approval_fields;
  auto bytes = write_request_body(write_read_enrollment_body(body), signed_read ? "ds_post" : "ds_post_plain");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto post_call = signed_read ? ds_post(std::move(*bytes), state, path, RequestClass::Read)
                               : ds_post_plain(std::move(*bytes), state, path);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto check_call = ds_response_check_status(std::move(*response), path, kEnrollmentCallsSignedLabel);
  auto checked = co_await std::move(check_call);
  if (!checked) {
    // This read names its refusals in its own words.
    const auto* refused = checked.error().downcast<DsRefused>();
    if (!refused) co_return std::unexpected(std::move(checked.error()));
    co_return std::unexpected(CoreError::message(
        fmt::format("{} {}: {}", kReadEnrollmentLabel, http_status_text(refused->status), refused->body)));
  }
  auto text_call = read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return read_enrollment_request_response(path, *text);
}

asio::awaitable<CoreResult<void>> ds_approve_enrollment(std::shared_ptr<AppState> state,
                                                        ApproveEnrollmentRequest body) {
  auto post_call =
      ds_post_only(state, std::string(kApproveEnrollmentPath), RequestClass::Write, api::to_wire_json(body));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<void>> ds_reject_enrollment(std::shared_ptr<AppState> state, RejectEnrollmentRequest body) {
  auto post_call =
      ds_post_only(state, std::string(kRejectEnrollmentPath), RequestClass::Write, api::to_wire_json(body));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<PendingEnrollmentsResponse>> ds_pending_enrollments(std::shared_ptr<AppState> state,
                                                                               std::string user_id) {
  const std::string path(kPendingEnrollmentsPath);
  auto read_call =
      ds_typed_read_text(state, path, RequestClass::Read, to_json(UserIdRequest{.user_id = std::move(user_id)}));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return read_pending_enrollments_response(path, *text);
}

asio::awaitable<CoreResult<SecurityEventsResponse>> ds_read_security_events(std::shared_ptr<AppState> state,
                                                                           ReadSecurityEventsBody body) {
  const std::string path(kReadSecurityEventsPath);
  auto read_call = ds_typed_read_text(state, path, RequestClass::Read, write_read_security_events_body(body));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return read_security_events_response(path, *text);
}

}  // namespace venlox::core
