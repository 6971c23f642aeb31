#include "venlox/core/ds/key_package_calls.hpp"

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::WireField;

constexpr WireField<PublishedKeyPackage> kPublishedFields[] = {
    field<&PublishedKeyPackage::ref_hash>("ref_hash"), field<&PublishedKeyPackage::key_package>("key_package"),
    field<&PublishedKeyPackage::ciphersuite>("ciphersuite"), field<&PublishedKeyPackage::last_resort>("last_resort")};
constexpr api::WireRecord<PublishedKeyPackage> kPublished{"struct PublishedKeyPackage", kPublishedFields};

constexpr WireField<PublishKeyPackagesRequest> kPublishKeyPackagesRequestFields[] = {
    field<&PublishKeyPackagesRequest::device_id>("device_id"),
    field<&PublishKeyPackagesRequest::packages>("packages"), field<&PublishKeyPackagesRequest::user_id>("user_id")};
constexpr api::WireRecord<PublishKeyPackagesRequest> kPublishKeyPackagesRequest{"struct PublishKeyPackagesRequest", kPublishKeyPackagesRequestFields};

constexpr WireField<KeyPackagesRequest> kReadFields[] = {
    field<&KeyPackagesRequest::count_for_ciphersuite>("count_for_ciphersuite"),
    field<&KeyPackagesRequest::pairs_for_user_ids>("pairs_for_user_ids", Absent::or_default),
    field<&KeyPackagesRequest::pairs_ciphersuite>("pairs_ciphersuite")};
constexpr api::WireRecord<KeyPackagesRequest> kRead{"struct KeyPackagesRequest", kReadFields};

constexpr WireField<KeyPackagesResponse> kStockFields[] = {
    field<&KeyPackagesResponse::unclaimed>("unclaimed"),
    field<&KeyPackagesResponse::has_last_resort>("has_last_resort"),
    field<&KeyPackagesResponse::pairs>("pairs", Absent::or_default)};
constexpr api::WireRecord<KeyPackagesResponse> kStock{"struct KeyPackagesResponse", kStockFields};

constexpr WireField<ClaimKeyPackageRequest> kClaimKeyPackageRequestFields[] = {
    field<&ClaimKeyPackageRequest::target_user_id>("target_user_id"),
    field<&ClaimKeyPackageRequest::target_device_id>("target_device_id"),
    field<&ClaimKeyPackageRequest::ciphersuite>("ciphersuite")};
constexpr api::WireRecord<ClaimKeyPackageRequest> kClaimKeyPackageRequest{"struct ClaimKeyPackageRequest", kClaimKeyPackageRequestFields};

constexpr WireField<ClaimKeyPackageResponse> kClaimedFields[] = {
    field<&ClaimKeyPackageResponse::ref_hash>("ref_hash"), field<&ClaimKeyPackageResponse::key_package>("key_package")};
constexpr api::WireRecord<ClaimKeyPackageResponse> kClaimed{"struct ClaimKeyPackageResponse", kClaimedFields,
                                                            api::WireForms::object_or_array};

constexpr WireField<FetchWelcomesRequest> kFetchFields[] = {
    field<&FetchWelcomesRequest::user_id>("user_id"), field<&FetchWelcomesRequest::device_id>("device_id"),
    field<&FetchWelcomesRequest::count_key_packages_in_suite>("count_key_packages_in_suite")};
constexpr api::WireRecord<FetchWelcomesRequest> kFetch{"struct FetchWelcomesRequest", kFetchFields};

constexpr WireField<AckWelcomesRequest> kAckFields[] = {field<&AckWelcomesRequest::welcome_ids>("welcome_ids"),
                                                        field<&AckWelcomesRequest::user_id>("user_id")};
constexpr api::WireRecord<AckWelcomesRequest> kAck{"struct AckWelcomesRequest", kAckFields};

constexpr WireField<WelcomeResetRequest> kWelcomeResetRequestFields[] = {field<&WelcomeResetRequest::device_id>("device_id"),
                                                           field<&WelcomeResetRequest::user_id>("user_id")};
constexpr api::WireRecord<WelcomeResetRequest> kWelcomeResetRequest{"struct WelcomeResetRequest", kWelcomeResetRequestFields};

// Write and send; the answer whatever its status.
asio::awaitable<CoreResult<net::HttpResponse>> send_json(std::shared_ptr<AppState> state, std::string path,
                                                         RequestClass request_class, api::ordered_json request) {
  auto body = write_request_body(request, "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto post_call = ds_post(std::move(*body), state, path, request_class);
  co_return co_await std::move(post_call);
}

}  // namespace

const api::WireRecord<PublishedKeyPackage>& wire_record(std::type_identity<PublishedKeyPackage>) { return kPublished; }
const api::WireRecord<PublishKeyPackagesRequest>& wire_record(std::type_identity<PublishKeyPackagesRequest>) {
  return kPublishKeyPackagesRequest;
}
const api::WireRecord<KeyPackagesRequest>& wire_record(std::type_identity<KeyPackagesRequest>) { return kRead; }
const api::WireRecord<KeyPackagesResponse>& wire_record(std::type_identity<KeyPackagesResponse>) { return kStock; }
const api::WireRecord<ClaimKeyPackageRequest>& wire_record(std::type_identity<ClaimKeyPackageRequest>) {
  return kClaimKeyPackageRequest;
}
const api::WireRecord<ClaimKeyPackageResponse>& wire_record(std::type_identity<ClaimKeyPackageResponse>) {
  return kClaimed;
}
const api::WireRecord<FetchWelcomesRequest>& wire_record(std::type_identity<FetchWelcomesRequest>) { return kFetch; }
const api::WireRecord<AckWelcomesRequest>& wire_record(std::type_identity<AckWelcomesRequest>) { return kAck; }
const api::WireRecord<WelcomeResetRequest>& wire_record(std::type_identity<WelcomeResetRequest>) { return kWelcomeResetRequest; }

api::ordered_json publish_key_packages_json(const PublishKeyPackagesRequest& request) {
  api::ordered_json body = api::to_wire_json(request);
  for (auto& entry : body["packages"]) {
    if (entry["last_resort"] != true) entry.erase("last_resort");
  }
  return body;
}

asio::awaitable<CoreResult<void>> ds_publish_key_packages(std::shared_ptr<AppState> state, std::string path,
                                                          PublishKeyPackagesRequest request) {
  auto post_call = ds_post_only(state, path, RequestClass::Write, publish_key_packages_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<KeyPackagesResponse>> ds_read_key_packages(std::shared_ptr<AppState> state,
                                                                      KeyPackagesRequest request) {
  auto read_call = ds_read_record<KeyPackagesResponse>(state, std::string(kReadKeyPackagesPath), RequestClass::Read,
                                                       api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

asio::awaitable<CoreResult<std::vector<DevicePair>>> key_package_holders(std::shared_ptr<AppState> state,
                                                                         std::vector<std::string> user_ids,
                                                                         std::optional<std::int64_t> suite) {
  if (user_ids.empty()) co_return std::vector<DevicePair>{};
  KeyPackagesRequest request;
  request.pairs_for_user_ids = std::move(user_ids);
  request.pairs_ciphersuite = suite;
  auto read_call = ds_read_key_packages(state, std::move(request));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->pairs);
}

asio::awaitable<CoreResult<std::optional<crypto::Bytes>>> ds_claim_key_package(
    std::shared_ptr<AppState> state, std::string target_user_id, std::optional<std::string> target_device_id,
    std::uint16_t suite) {
  ClaimKeyPackageRequest request;
  request.target_user_id = std::move(target_user_id);
  request.target_device_id = std::move(target_device_id);
  request.ciphersuite = suite;
  const std::string path(kClaimKeyPackagePath);
  auto send_call = send_json(state, path, RequestClass::Write, api::to_wire_json(request));
  auto response = co_await std::move(send_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 404) co_return std::optional<crypto::Bytes>();
  if (response->status < 200 || response->status > 299) {
    std::string text;
    if (response->body) {
      auto bytes = co_await net::read_body(*response->body);
      if (bytes) text = text::utf8_lossy(*bytes);
    }
    co_return std::unexpected(CoreError::message(fmt::format("ds_claim_key_package {}: {}", response->status, text)));
  }
  auto read_call = read_answer_text(std::move(*response), path);
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto claimed = decode_answer<ClaimKeyPackageResponse>(path, *text, [](const api::JsonValue& value, bool& failed) {
    return read_answer_record<ClaimKeyPackageResponse>(value, failed);
  });
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  auto bytes = api::base64_decode(claimed->key_package);
  if (!bytes) {
    co_return std::unexpected(CoreError::message(fmt::format("ds_claim_key_package base64: {}", bytes.error().text())));
  }
  co_return std::optional<crypto::Bytes>(crypto::Bytes(bytes->begin(), bytes->end()));
}

asio::awaitable<CoreResult<FetchWelcomesResponse>> ds_fetch_welcomes(std::shared_ptr<AppState> state,
                                                                     FetchWelcomesRequest request) {
  const std::string path(kFetchWelcomesPath);
  auto read_call = ds_typed_read_text(state, path, RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_fetch_welcomes_response(path, *text);
}

asio::awaitable<CoreResult<net::HttpResponse>> ds_ack_welcomes(std::shared_ptr<AppState> state,
                                                               AckWelcomesRequest request) {
  auto send_call = send_json(state, std::string(kAckWelcomesPath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(send_call);
}

}  // namespace venlox::core
