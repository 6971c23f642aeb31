// The new device's side of an enrollment: file the request, then wait for its answer and
// install the handed-over identity.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"
#include "venlox/engine/pin/install_identity.hpp"

namespace venlox::engine::enrollment {

namespace {

using core::CoreError;
using core::CoreResult;

constexpr std::chrono::seconds kRequestLifetime{600};

// What start needs of the link binding: the offer's requester secret, or the link's MAC
// key with its link id.
struct BindingCopy {
  std::optional<crypto::SecretBytes> offer_secret;
  std::optional<crypto::SecretBytes> mac_key;
  std::string link_id;
};

asio::awaitable<BindingCopy> copy_link_binding(core::AppState& state) {
  auto& slot = state.account().link_binding;
  auto guard = co_await slot.mutex.lock();
  BindingCopy out;
  if (!slot.value) co_return out;
  out.link_id = slot.value->link_id;
  if (const auto* offer = std::get_if<core::LinkOfferKey>(&slot.value->proof)) {
    out.offer_secret = offer->requester_secret.clone();
  } else if (const auto* mac = std::get_if<core::LinkMacKey>(&slot.value->proof)) {
    out.mac_key = mac->key.clone();
  }
  co_return out;
}

// The token of the sign-in that registered this device.
asio::awaitable<std::optional<core::SecretText>> sign_in_session_token(core::AppState& state) {
  auto flow = co_await state.ds().device_flow_session.get();
  if (flow) co_return flow;
  co_return co_await state.ds().otp_session.get();
}

asio::awaitable<void> remember_secret(core::AppState& state, const std::string& request_id,
                                      const crypto::SecretBytes& secret) {
  auto& map = state.account().pending_enrollment_secrets;
  auto guard = co_await map.mutex.lock();
  map.entries.insert_or_assign(request_id, secret.clone());
}

// The secret filed for the request, taken out of the map; the map's copy goes with it.
asio::awaitable<std::optional<crypto::SecretBytes>> take_secret(core::AppState& state, const std::string& request_id) {
  auto& map = state.account().pending_enrollment_secrets;
  auto guard = co_await map.mutex.lock();
  auto node = map.entries.extract(request_id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

asio::awaitable<void> forget_secret(core::AppState& state, const std::string& request_id) {
  auto taken = co_await take_secret(state, request_id);
  (void)taken;  // wiped as it goes
}

// Whether the row's own expiry has passed; a text that does not read is not judged.
bool row_expired(const core::EnrollmentRequestRow& row) {
  auto expires = api::parse_rfc3339(row.expires_at);
  return expires && std::chrono::system_clock::now() > *expires;
}

// One read of the request and what it decides; none while it is still pending.
asio::awaitable<CoreResult<std::optional<EnrollmentApproval>>> settle_once(std::shared_ptr<core::AppState> state,
                                                                           const std::string& request_id) {
  using Settled = std::optional<EnrollmentApproval>;
  auto read_call = read_enrollment_request(state, request_id, false);
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::unexpected(CoreError::message(fmt::format("enrollment request {} not found", request_id)));
  const core::EnrollmentRequestRow& row = **read;
  if (row.status == "approved" && row.approved_by_device_id) {
    co_await state->account().enrollment_approver_slot.set(*row.approved_by_device_id);
  }
  std::optional<crypto::SecretBytes> wrapped;
  if (row.wrapped_account_key) {
    auto decoded = api::base64_decode(*row.wrapped_account_key);
    if (!decoded) {
      co_return std::unexpected(CoreError::message(
          fmt::format("wrapped_account_key: invalid base64 from DS: {}", decoded.error().text())));
    }
    wrapped = crypto::SecretBytes::adopt(std::move(*decoded));
  }
  if (row_expired(row) || row.status == "expired") {
    co_await forget_secret(*state, request_id);
    co_return Settled(EnrollmentApproval{.status = "expired"});
  }
  if (row.status == "pending") co_return Settled();
  if (row.status == "rejected") {
    co_await forget_secret(*state, request_id);
    co_return Settled(EnrollmentApproval{.status = "rejected"});
  }
  if (row.status != "approved") {
    co_return std::unexpected(CoreError::message(
        fmt::format("enrollment request {} has unexpected status {}", request_id, row.status)));
  }
  if (!wrapped) {
    co_return std::unexpected(CoreError::message(
        fmt::format("enrollment request {} is approved but wrapped_account_key is NULL", request_id)));
  }
  auto secret = co_await take_secret(*state, request_id);
  if (!secret) {
    co_return std::unexpected(CoreError::message(fmt::format(
        "no in-memory ephemeral key for request {} \u2014 did the app restart during enrollment?", request_id)));
  }
  auto seed = unwrap_enrollment_account_key(wrapped->view(), secret->view(), request_id);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  auto install_call = install_account_identity(state, row.user_id, std::move(*seed));
  if (auto installed = co_await std::move(install_call); !installed) {
    co_return std::unexpected(std::move(installed.error()));
  }
  co_return Settled(EnrollmentApproval{.status = "approved", .approved_by_device_id = row.approved_by_device_id});
}

}  // namespace

asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

namespace {
constexpr api::WireField<EnrollmentStart> kEnrollmentStartFields[] = {
    api::field<&EnrollmentStart::request_id>("request_id"),
    api::field<&EnrollmentStart::verification_code>("verification_code"),
    api::field<&EnrollmentStart::expires_at>("expires_at")};
constexpr api::WireRecord<EnrollmentStart> kEnrollmentStart{"struct EnrollmentStart", kEnrollmentStartFields};
}  // namespace

const api::WireRecord<EnrollmentStart>& wire_record(std::type_identity<EnrollmentStart>) { return kEnrollmentStart; }

api::ordered_json enrollment_start_json(const EnrollmentStart& start) { return api::to_wire_json(start); }

api::ordered_json enrollment_approval_json(const EnrollmentApproval& approval) {
  api::ordered_json out = api::ordered_json::object();
  out["status"] = approval.status;
  if (approval.status == "approved" && approval.approved_by_device_id) {
    out["approved_by_device_id"] = *approval.approved_by_device_id;
  }
  return out;
}

asio::awaitable<CoreResult<EnrollmentStart>> start_device_enrollment(std::shared_ptr<core::AppState> state,
                                                                     std::string user_id) {
  auto device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return std::unexpected(CoreError::message(std::string(kDeviceIdNotSet)));

  BindingCopy binding = co_await copy_link_binding(*state);
  auto keys = binding.offer_secret ? requester_keys_from_secret(binding.offer_secret->view()) : generate_requester_keys();
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto request_id = new_enrollment_request_id(*keys);
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));

  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string created_at = api::format_rfc3339_utc_offset(now);
  const std::string expires_at = api::format_rfc3339_utc_offset(now + kRequestLifetime);
  const std::string code = derive_enrollment_sas(keys->x25519_pub, *request_id, user_id, created_at);

  auto token = co_await sign_in_session_token(*state);
  if (!token) {
    co_return std::unexpected(
        CoreError::message("Your sign-in session expired. Please sign in again to enroll this device."));
  }
  std::optional<std::string> link_tag;
  if (binding.mac_key) {
    const std::array<crypto::ByteView, 4> parts{crypto::as_bytes(binding.link_id), crypto::as_bytes(*request_id),
                                                crypto::as_bytes(*device_id), crypto::ByteView(keys->x25519_pub)};
    link_tag = api::base64_encode(compute_link_tag(binding.mac_key->view(), parts));
  }
  core::EnrollmentRequestBody body{.request_id = *request_id,
                                   .new_device_ephemeral_pub = api::base64_encode(keys->x25519_pub),
                                   .new_device_kem_pub = api::base64_encode(keys->encaps_key),
                                   .verification_code = code,
                                   .created_at = created_at,
                                   .expires_at = expires_at,
                                   .link_tag = std::move(link_tag)};
  auto post_call = core::ds_post_enrollment_request(state, std::move(token), std::move(body));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));

  co_await remember_secret(*state, *request_id, keys->secret);
  core::diag_logf("[enrollment] requested enrollment for user {} device {} (request {})", user_id, *device_id,
                  *request_id);
  co_return EnrollmentStart{.request_id = *request_id, .verification_code = code, .expires_at = expires_at};
}

asio::awaitable<CoreResult<EnrollmentApproval>> await_enrollment_approval(std::shared_ptr<core::AppState> state,
                                                                          std::string request_id,
                                                                          EnrollmentWaitPolicy policy) {
  const auto deadline = std::chrono::steady_clock::now() + policy.deadline;
  auto delay = policy.first_delay;
  for (;;) {
    auto settle_call = settle_once(state, request_id);
    auto settled = co_await std::move(settle_call);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled) co_return std::move(**settled);
    // Still pending: the secret stays, so a later wait can go on.
    if (std::chrono::steady_clock::now() + delay >= deadline) co_return EnrollmentApproval{.status = "expired"};
    co_await pause_for(delay);
    delay = std::min(delay * 2, policy.max_delay);
  }
}

}  // namespace venlox::engine::enrollment
