#pragma once
// What adding a device by request and approval exchanges with the delivery service: the
// request a new device files under its sign-in session, the read of one request (plain for
// the waiting device, device-signed for an approver), the approval and the rejection, the
// account's pending requests; and the account's security-event log, read in pages. The
// records are declared once and shared with the testbed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kEnrollmentRequestPath = "/v1/auth/enrollment-request";
inline constexpr std::string_view kReadEnrollmentPath = "/v1/read/enrollment";
inline constexpr std::string_view kApproveEnrollmentPath = "/v1/enrollment/approve";
inline constexpr std::string_view kRejectEnrollmentPath = "/v1/enrollment/reject";
inline constexpr std::string_view kPendingEnrollmentsPath = "/v1/read/pending-enrollments";
inline constexpr std::string_view kReadSecurityEventsPath = "/v1/read/security-events";

// ---- Enrollment requests ----

struct EnrollmentRequestBody {
  std::string request_id;
  std::string new_device_ephemeral_pub;            // standard base64, 32 bytes
  std::optional<std::string> new_device_kem_pub;   // standard base64, 1184 bytes; left out when none
  std::string verification_code;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> link_tag;             // always written, null without a link
  friend bool operator==(const EnrollmentRequestBody&, const EnrollmentRequestBody&) = default;
};

struct ReadEnrollmentBody {
  std::string request_id;
  bool want_approval_fields = false;
};

struct EnrollmentRequestRow {
  std::string id;
  std::string user_id;
  std::string new_device_id;
  std::optional<std::string> new_device_ephemeral_pub;
  std::optional<std::string> new_device_kem_pub;
  std::optional<std::string> verification_code;
  std::string status;
  std::optional<std::string> approved_by_device_id;
  std::optional<std::string> wrapped_account_key;
  std::string created_at;
  std::string expires_at;
  friend bool operator==(const EnrollmentRequestRow&, const EnrollmentRequestRow&) = default;
};

// Null or a missing "request" both mean: no such request.
struct EnrollmentRequestResponse {
  std::optional<EnrollmentRequestRow> request;
};

struct PendingEnrollmentsResponse {
  std::vector<EnrollmentRequestRow> requests;
};

struct ApproveEnrollmentRequest {
  std::string request_id;
  std::string wrapped_account_key;
  std::string approved_by_device_id;
  std::optional<std::string> user_id;
};

// "approved_by_device_id" names the rejecting device.
struct RejectEnrollmentRequest {
  std::string request_id;
  std::string approved_by_device_id;
  std::optional<std::string> user_id;
};

// ---- Security events ----

struct SecurityEventCursor {
  std::string created_at;
  std::string id;
  friend bool operator==(const SecurityEventCursor&, const SecurityEventCursor&) = default;
};

struct SecurityEventRow {
  std::string id;
  std::string kind;
  std::optional<std::string> device_id;
  std::string created_at;
  std::optional<std::string> metadata;
  friend bool operator==(const SecurityEventRow&, const SecurityEventRow&) = default;
};

struct SecurityEventsResponse {
  std::vector<SecurityEventRow> events;
  std::optional<SecurityEventCursor> next_cursor;
  friend bool operator==(const SecurityEventsResponse&, const SecurityEventsResponse&) = default;
};

// "before" and "kinds" are left out when none.
struct ReadSecurityEventsBody {
  std::string user_id;
  std::int64_t limit = 100;
  std::optional<SecurityEventCursor> before;
  std::optional<std::vector<std::string>> kinds;
};

const api::WireRecord<EnrollmentRequestBody>& wire_record(std::type_identity<EnrollmentRequestBody>);
const api::WireRecord<ReadEnrollmentBody>& wire_record(std::type_identity<ReadEnrollmentBody>);
const api::WireRecord<EnrollmentRequestRow>& wire_record(std::type_identity<EnrollmentRequestRow>);
const api::WireRecord<EnrollmentRequestResponse>& wire_record(std::type_identity<EnrollmentRequestResponse>);
const api::WireRecord<PendingEnrollmentsResponse>& wire_record(std::type_identity<PendingEnrollmentsResponse>);
const api::WireRecord<ApproveEnrollmentRequest>& wire_record(std::type_identity<ApproveEnrollmentRequest>);
const api::WireRecord<RejectEnrollmentRequest>& wire_record(std::type_identity<RejectEnrollmentRequest>);
const api::WireRecord<SecurityEventCursor>& wire_record(std::type_identity<SecurityEventCursor>);
const api::WireRecord<SecurityEventRow>& wire_record(std::type_identity<SecurityEventRow>);
const api::WireRecord<SecurityEventsResponse>& wire_record(std::type_identity<SecurityEventsResponse>);
const api::WireRecord<ReadSecurityEventsBody>& wire_record(std::type_identity<ReadSecurityEventsBody>);

// The bodies as sent: compact JSON, keys in declared order, the optional keys left out as
// described above.
api::ordered_json write_enrollment_request_body(const EnrollmentRequestBody& body);
api::ordered_json write_read_enrollment_body(const ReadEnrollmentBody& body);
api::ordered_json write_read_security_events_body(const ReadSecurityEventsBody& body);

// The answers read from text; the decode error carries `path`.
CoreResult<std::optional<EnrollmentRequestRow>> read_enrollment_request_response(std::string_view path,
                                                                                  std::string_view body);
CoreResult<PendingEnrollmentsResponse> read_pending_enrollments_response(std::string_view path,
                                                                         std::string_view body);
CoreResult<SecurityEventsResponse> read_security_events_response(std::string_view path, std::string_view body);

// POST /v1/auth/enrollment-request under the session token. A status outside 2xx:
// "ds_post_session /v1/auth/enrollment-request <status text>: <body>".
asio::awaitable<CoreResult<void>> ds_post_enrollment_request(std::shared_ptr<AppState> state,
                                                             std::optional<SecretText> session_token,
                                                             EnrollmentRequestBody body);

// POST /v1/read/enrollment: device-signed when asking for the approval fields, plain
// otherwise. None when the service knows no such request; "read/enrollment <status>: <body>".
asio::awaitable<CoreResult<std::optional<EnrollmentRequestRow>>> ds_read_enrollment(std::shared_ptr<AppState> state,
                                                                                   ReadEnrollmentBody body);

asio::awaitable<CoreResult<void>> ds_approve_enrollment(std::shared_ptr<AppState> state,
                                                        ApproveEnrollmentRequest body);
asio::awaitable<CoreResult<void>> ds_reject_enrollment(std::shared_ptr<AppState> state, RejectEnrollmentRequest body);
asio::awaitable<CoreResult<PendingEnrollmentsResponse>> ds_pending_enrollments(std::shared_ptr<AppState> state,
                                                                               std::string user_id);
asio::awaitable<CoreResult<SecurityEventsResponse>> ds_read_security_events(std::shared_ptr<AppState> state,
                                                                           ReadSecurityEventsBody body);

}  // namespace venlox::core
