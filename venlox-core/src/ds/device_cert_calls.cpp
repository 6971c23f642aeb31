/*
 * Asks the server about an account and publishes a device certificate. Both calls take the same
 * path: serialize the request, send it with ds_post_session, check the status, then word any
 * refusal for the caller. The probe goes on to read and decode the answer, while publishing stops
 * at an accepted status.
 */
#include "venlox/core/ds/device_cert_calls.hpp"

#include <fmt/format.h>

#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/http_status.hpp"
#include "post_labels.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<AccountProbeResponse> kProbeFields[] = {
    field<&AccountProbeResponse::exists>("exists"), field<&AccountProbeResponse::has_identity>("has_identity"),
    field<&AccountProbeResponse::identity_version>("identity_version")};
constexpr api::WireRecord<AccountProbeResponse> kProbe{"struct AccountProbeResponse", kProbeFields};

constexpr WireField<PublishDeviceCertRequest> kPublishDeviceCertRequestFields[] = {
    field<&PublishDeviceCertRequest::device_id>("device_id"),
    field<&PublishDeviceCertRequest::device_cert>("device_cert"),
    field<&PublishDeviceCertRequest::cert_issued_at>("cert_issued_at"),
    field<&PublishDeviceCertRequest::cert_identity_version>("cert_identity_version"),
    field<&PublishDeviceCertRequest::mls_signature_pub>("mls_signature_pub"),
    field<&PublishDeviceCertRequest::mls_signature_pub_pq>("mls_signature_pub_pq"),
    field<&PublishDeviceCertRequest::user_id>("user_id")};
constexpr api::WireRecord<PublishDeviceCertRequest> kPublishDeviceCertRequest{"struct PublishDeviceCertRequest", kPublishDeviceCertRequestFields};

// Has the reader signature that decode_answer expects; a value that does not fit the record is
// reported through failed.
AccountProbeResponse read_probe(const api::JsonValue& value, bool& failed) {
  return read_answer_record<AccountProbeResponse>(value, failed);
}

// A refusal as the caller words it: "<prefix> <status>: <body>".
CoreError refusal_text(const CoreError& error, std::string_view prefix) {
  const auto* refused = error.downcast<DsRefused>();
  // Only a DsRefused carries a status and body to reword. Any other error passes through
  // unchanged, so its own text is not lost behind the prefix.
  if (!refused) return error;
  return CoreError::message(fmt::format("{} {}: {}", prefix, http_status_text(refused->status), refused->body));
}

}  // namespace

const api::WireRecord<AccountProbeResponse>& wire_record(std::type_identity<AccountProbeResponse>) { return kProbe; }
const api::WireRecord<PublishDeviceCertRequest>& wire_record(std::type_identity<PublishDeviceCertRequest>) {
  return kPublishDeviceCertRequest;
}

CoreError ds_session_serialize_error(std::string_view json_error_text) {
  return CoreError::message(fmt::format("ds_post_session serialize: {}", json_error_text));
}

// Each step returns early with its own error, so a result with a value means that the request was
// sent, accepted and decoded.
asio::awaitable<CoreResult<AccountProbeResponse>> probe_account(std::shared_ptr<AppState> state,
                                                                std::string user_id) {
  const std::string path(kAccountProbePath);
  const UserIdRequest request{.user_id = std::move(user_id)};
  auto body = write_request_body(api::to_wire_json(request), kDsPostPlainLabel);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The empty token makes this a call without a session, which the plain label matches.
  auto send_call = ds_post_session(std::move(*body), state, path, kDsPostPlainLabel, std::nullopt);
  auto response = co_await std::move(send_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto check_call = ds_response_check_status(std::move(*response), path, kDsPostPlainLabel);
  auto checked = co_await std::move(check_call);
  // A refusal reads as "account-probe", then the status text, a colon and the response body.
  if (!checked) co_return std::unexpected(refusal_text(checked.error(), "account-probe"));
  auto read_call = read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<AccountProbeResponse>(path, *text, read_probe);
}

// Works with or without a session token. The choice affects the label used for sending and
// checking, and the wording of a refusal.
asio::awaitable<CoreResult<void>> ds_publish_device_cert(std::shared_ptr<AppState> state,
                                                         std::optional<SecretText> session_token,
                                                         PublishDeviceCertRequest request) {
  const std::string path(kPublishDeviceCertPath);
  // Must be read before session_token is moved into the send call, because an optional that has
  // been moved from still reports has_value() and the prefix below depends on this answer.
  const bool with_session = session_token.has_value();
  const std::string& label = with_session ? kDsPostSessionLabel : kDsPostPlainLabel;
  auto body = write_request_body(api::to_wire_json(request), label);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto send_call = ds_post_session(std::move(*body), state, path, label, std::move(session_token));
  auto response = co_await std::move(send_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto check_call = ds_response_check_status(std::move(*response), path, label);
  auto checked = co_await std::move(check_call);
  // Any accepted status is success; the response body is not read.
  if (checked) co_return CoreResult<void>{};
  // With a session the refusal starts with the session label and the path; without one it starts
  // with the fixed certificate text.
  const std::string prefix = with_session ? fmt::format("{} {}", kDsPostSessionLabel, path)
                                          : std::string("publish-device-cert (cert-validity)");
  co_return std::unexpected(refusal_text(checked.error(), prefix));
}

}  // namespace venlox::core
