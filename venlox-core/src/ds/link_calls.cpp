#include "venlox/core/ds/link_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/secret_field.hpp"
#include "venlox/core/http_status.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<CreateLinkRequest> kCreateLinkRequestFields[] = {field<&CreateLinkRequest::link_id>("link_id"),
                                                          field<&CreateLinkRequest::claim_verifier>("claim_verifier"),
                                                          field<&CreateLinkRequest::user_id>("user_id")};
constexpr api::WireRecord<CreateLinkRequest> kCreateLinkRequest{"struct CreateLinkRequest", kCreateLinkRequestFields};

constexpr WireField<CreateLinkResponse> kCreateLinkResponseFields[] = {field<&CreateLinkResponse::expires_at>("expires_at")};
constexpr api::WireRecord<CreateLinkResponse> kCreateLinkResponse{"struct CreateLinkResponse", kCreateLinkResponseFields};

constexpr WireField<ClaimLinkRequest> kClaimLinkRequestFields[] = {
    field<&ClaimLinkRequest::link_id>("link_id"), field<&ClaimLinkRequest::claim>("claim"),
    field<&ClaimLinkRequest::device_id>("device_id"), field<&ClaimLinkRequest::device_name>("device_name")};
constexpr api::WireRecord<ClaimLinkRequest> kClaimLinkRequest{"struct ClaimLinkRequest", kClaimLinkRequestFields};

constexpr WireField<ClaimLinkResponse> kSessionFields[] = {
    field<&ClaimLinkResponse::user_id>("user_id"),
    field<&ClaimLinkResponse::username>("username"),
    field<&ClaimLinkResponse::email>("email"),
    field<&ClaimLinkResponse::account_id_pub>("account_id_pub"),
    secret_field<&ClaimLinkResponse::session_token>("session_token"),
    field<&ClaimLinkResponse::session_expires_at>("session_expires_at")};
constexpr api::WireRecord<ClaimLinkResponse> kSession{"struct ClaimLinkResponse", kSessionFields};

constexpr WireField<LinkStatusRequest> kLinkStatusRequestFields[] = {field<&LinkStatusRequest::link_id>("link_id"),
                                                          field<&LinkStatusRequest::user_id>("user_id")};
constexpr api::WireRecord<LinkStatusRequest> kLinkStatusRequest{"struct LinkStatusRequest", kLinkStatusRequestFields};

constexpr WireField<LinkStatusResponse> kStatusAnswerFields[] = {
    field<&LinkStatusResponse::state>("state"), field<&LinkStatusResponse::new_device_id>("new_device_id"),
    field<&LinkStatusResponse::request_id>("request_id"), field<&LinkStatusResponse::device_name>("device_name"),
    field<&LinkStatusResponse::link_tag>("link_tag")};
constexpr api::WireRecord<LinkStatusResponse> kStatusAnswer{"struct LinkStatusResponse", kStatusAnswerFields};

constexpr WireField<OfferLinkRequest> kOfferFields[] = {
    field<&OfferLinkRequest::link_id>("link_id"), field<&OfferLinkRequest::poll_verifier>("poll_verifier"),
    field<&OfferLinkRequest::device_id>("device_id"), field<&OfferLinkRequest::device_name>("device_name")};
constexpr api::WireRecord<OfferLinkRequest> kOffer{"struct OfferLinkRequest", kOfferFields};

constexpr WireField<OfferLinkResponse> kOfferedFields[] = {field<&OfferLinkResponse::expires_at>("expires_at")};
constexpr api::WireRecord<OfferLinkResponse> kOffered{"struct OfferLinkResponse", kOfferedFields};

constexpr WireField<PollOfferRequest> kPollFields[] = {field<&PollOfferRequest::link_id>("link_id"),
                                                       field<&PollOfferRequest::poll_secret>("poll_secret")};
constexpr api::WireRecord<PollOfferRequest> kPoll{"struct PollOfferRequest", kPollFields};

constexpr WireField<PollOfferResponse> kPolledFields[] = {field<&PollOfferResponse::session>("session")};
constexpr api::WireRecord<PollOfferResponse> kPolled{"struct PollOfferResponse", kPolledFields};

constexpr WireField<RecoveryBlob> kBlobFields[] = {field<&RecoveryBlob::salt>("salt"),
                                                   field<&RecoveryBlob::nonce>("nonce"),
                                                   field<&RecoveryBlob::wrapped_key>("wrapped_key")};
constexpr api::WireRecord<RecoveryBlob> kBlob{"struct RecoveryBlob", kBlobFields};

constexpr WireField<RecoveryBlobResponse> kBlobAnswerFields[] = {field<&RecoveryBlobResponse::blob>("blob")};
constexpr api::WireRecord<RecoveryBlobResponse> kBlobAnswer{"struct RecoveryBlobResponse", kBlobAnswerFields};

const std::string kLinkCallsSignedLabel = "ds_post";

// Sends a plain body; the answer whatever its status.
// Parameters by value: the call runs after the caller's temporaries are gone.
asio::awaitable<CoreResult<net::HttpResponse>> post_plain(std::shared_ptr<AppState> state, std::string path,
                                                         api::ordered_json request) {
  auto bytes = write_request_body(request, "ds_post_plain");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto post_call = ds_post_plain(std::move(*bytes), state, std::move(path));
  co_return co_await std::move(post_call);
}

// A 2xx answer's body decoded as T; any other status the status error of "ds_post".
template <class T>
asio::awaitable<CoreResult<T>> checked_record(net::HttpResponse response, std::string path) {
  auto check_call = ds_response_check_status(std::move(response), path, kLinkCallsSignedLabel);
  auto checked = co_await std::move(check_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto text_call = read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_record<T>(path, *text);
}

}  // namespace

const api::WireRecord<CreateLinkRequest>& wire_record(std::type_identity<CreateLinkRequest>) { return kCreateLinkRequest; }
const api::WireRecord<CreateLinkResponse>& wire_record(std::type_identity<CreateLinkResponse>) { return kCreateLinkResponse; }
const api::WireRecord<ClaimLinkRequest>& wire_record(std::type_identity<ClaimLinkRequest>) { return kClaimLinkRequest; }
const api::WireRecord<ClaimLinkResponse>& wire_record(std::type_identity<ClaimLinkResponse>) { return kSession; }
const api::WireRecord<LinkStatusRequest>& wire_record(std::type_identity<LinkStatusRequest>) { return kLinkStatusRequest; }
const api::WireRecord<LinkStatusResponse>& wire_record(std::type_identity<LinkStatusResponse>) {
  return kStatusAnswer;
}
const api::WireRecord<OfferLinkRequest>& wire_record(std::type_identity<OfferLinkRequest>) { return kOffer; }
const api::WireRecord<OfferLinkResponse>& wire_record(std::type_identity<OfferLinkResponse>) { return kOffered; }
const api::WireRecord<PollOfferRequest>& wire_record(std::type_identity<PollOfferRequest>) { return kPoll; }
const api::WireRecord<PollOfferResponse>& wire_record(std::type_identity<PollOfferResponse>) { return kPolled; }
const api::WireRecord<RecoveryBlob>& wire_record(std::type_identity<RecoveryBlob>) { return kBlob; }
const api::WireRecord<RecoveryBlobResponse>& wire_record(std::type_identity<RecoveryBlobResponse>) {
  return kBlobAnswer;
}

CoreResult<LinkStatusResponse> read_link_status_response(std::string_view path, std::string_view body) {
  auto answer = decode_record<LinkStatusResponse>(path, body);
  if (!answer) return answer;
  if (std::find(std::begin(kLinkStates), std::end(kLinkStates), answer->state) == std::end(kLinkStates)) {
    return std::unexpected(ds_decode_error(
        path, fmt::format("unknown variant `{}`, expected one of `open`, `claimed`, `requested`, `expired`",
                          answer->state)));
  }
  return answer;
}

CoreResult<PollOfferResponse> read_poll_offer_response(std::string_view path, std::string_view body) {
  return decode_record<PollOfferResponse>(path, body);
}

CoreResult<ClaimLinkResponse> read_claim_link_response(std::string_view path, std::string_view body) {
  return decode_record<ClaimLinkResponse>(path, body);
}

asio::awaitable<CoreResult<CreateLinkResponse>> ds_create_link(std::shared_ptr<AppState> state,
                                                               CreateLinkRequest request) {
  const std::string path(kLinkCreatePath);
  auto read_call = ds_typed_read_text(state, path, RequestClass::Write, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_record<CreateLinkResponse>(path, *text);
}

asio::awaitable<CoreResult<ClaimLinkResponse>> ds_claim_link(std::shared_ptr<AppState> state,
                                                             ClaimLinkRequest request) {
  const std::string path(kLinkClaimPath);
  auto post_call = post_plain(state, path, api::to_wire_json(request));
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 401) co_return std::unexpected(CoreError::user(CoreErrorCode::LinkCodeExpired));
  if (response->status == 429) co_return std::unexpected(CoreError::user(CoreErrorCode::LinkTooManyAttempts));
  auto read_call = checked_record<ClaimLinkResponse>(std::move(*response), path);
  co_return co_await std::move(read_call);
}

asio::awaitable<CoreResult<LinkStatusResponse>> ds_link_status(std::shared_ptr<AppState> state,
                                                               LinkStatusRequest request) {
  const std::string path(kLinkStatusPath);
  auto read_call = ds_typed_read_text(state, path, RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return read_link_status_response(path, *text);
}

asio::awaitable<CoreResult<OfferLinkResponse>> ds_offer_link(std::shared_ptr<AppState> state,
                                                             OfferLinkRequest request) {
  const std::string path(kLinkOfferPath);
  auto post_call = post_plain(state, path, api::to_wire_json(request));
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 429) co_return std::unexpected(CoreError::user(CoreErrorCode::LinkOfferLimit));
  auto read_call = checked_record<OfferLinkResponse>(std::move(*response), path);
  co_return co_await std::move(read_call);
}

asio::awaitable<CoreResult<std::optional<PollOfferResponse>>> ds_poll_offer(std::shared_ptr<AppState> state,
                                                                            PollOfferRequest request) {
  const std::string path(kLinkPollOfferPath);
  auto post_call = post_plain(state, path, api::to_wire_json(request));
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 401) co_return std::optional<PollOfferResponse>();
  auto read_call = checked_record<PollOfferResponse>(std::move(*response), path);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::optional<PollOfferResponse>(std::move(*answer));
}

asio::awaitable<CoreResult<std::optional<RecoveryBlob>>> ds_read_recovery_blob(std::shared_ptr<AppState> state,
                                                                               std::string user_id) {
  const std::string path(kRecoveryBlobPath);
  auto post_call = ds_post_auto(state, path, to_json(UserIdRequest{.user_id = std::move(user_id)}));
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto check_call = ds_response_check_status(std::move(*response), path, kLinkCallsSignedLabel);
  auto checked = co_await std::move(check_call);
  if (!checked) {
    const auto* refused = checked.error().downcast<DsRefused>();
    if (!refused) co_return std::unexpected(std::move(checked.error()));
    co_return std::unexpected(CoreError::message(
        fmt::format("read/recovery-blob {}: {}", http_status_text(refused->status), refused->body)));
  }
  auto text_call = read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = decode_record<RecoveryBlobResponse>(path, *text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->blob);
}

}  // namespace venlox::core
