// The approving device's side of an enrollment: read one request, check the typed code
// and the published keys, hand over the wrapped identity seed or refuse; and the list of
// the account's pending requests.
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"

namespace venlox::engine::enrollment {

namespace {

using core::CoreError;
using core::CoreResult;

CoreError request_error(std::string_view request_id, std::string_view what) {
  return CoreError::message(fmt::format("enrollment request {} {}", request_id, what));
}

// Takes a plain reference, so the caller has to keep the state alive across the await; both
// callers hold it through a shared pointer.
asio::awaitable<CoreResult<std::string>> this_device_id(core::AppState& state) {
  auto device_id = co_await state.ds().device_id.get();
  if (!device_id) co_return std::unexpected(CoreError::message(std::string(kDeviceIdNotSet)));
  co_return std::move(*device_id);
}

// Every check of a served request before anything is posted; the keys to wrap to.
CoreResult<PeerKeys> check_request(const core::EnrollmentRequestRow& row, std::string_view request_id,
                                   std::string_view typed_code) {
  // The ephemeral key is required because the verification code is derived from it; the KEM key
  // below may be absent.
  if (!row.new_device_ephemeral_pub) return std::unexpected(request_error(request_id, "has no ephemeral key"));
  auto ephemeral = core::decode_ds_base64("new_device_ephemeral_pub", *row.new_device_ephemeral_pub);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  // Declared at function level because check_pq_commitment receives a view into it.
  std::optional<crypto::Bytes> kem;
  if (row.new_device_kem_pub) {
    auto decoded = core::decode_ds_base64("new_device_kem_pub", *row.new_device_kem_pub);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    kem = std::move(*decoded);
  }
  // A request that was already decided is refused here, before any key is wrapped for it.
  if (row.status != "pending") {
    return std::unexpected(request_error(request_id, fmt::format("is not pending (status={})", row.status)));
  }
  if (auto expires = api::parse_rfc3339(row.expires_at); expires && std::chrono::system_clock::now() > *expires) {
    return std::unexpected(request_error(request_id, "has expired"));
  }
  // The expected code is computed from the row's own key, user and creation time plus the
  // requested id. It is never simply taken from the row, so the typed code vouches for the key
  // that was actually received.
  const std::string derived = derive_enrollment_sas(*ephemeral, request_id, row.user_id, row.created_at);
  if (!codes_match(typed_code, derived)) return std::unexpected(CoreError::message("verification code does not match"));
  // A second comparison, against the code stored in the row. A missing one is compared as an empty
  // string instead of being skipped.
  if (!codes_match(row.verification_code.value_or(""), derived)) {
    return std::unexpected(CoreError::message(fmt::format(
        "enrollment request {}: the stored verification code does not match the one derived from the published "
        "ephemeral key \u2014 the request was altered in transit",
        request_id)));
  }
  // The last check also produces the result: the keys to wrap to come only from here, so no caller
  // can obtain them without passing the checks above.
  auto keys = check_pq_commitment(request_id, *ephemeral, kem ? std::optional<crypto::ByteView>(*kem) : std::nullopt);
  if (!keys) {
    return std::unexpected(
        CoreError::message(fmt::format("enrollment request {}: {}", request_id, keys.error().text())));
  }
  return std::move(*keys);
}

}  // namespace

// Compares without stopping at the first difference, so the time taken does not show how many
// leading characters were right. Each XOR leaves set bits where characters differ and OR keeps
// them: '1' against '3' gives 0x02, and diff stays nonzero. Only a length mismatch returns early.
bool codes_match(std::string_view typed, std::string_view derived) {
  if (typed.size() != derived.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < typed.size(); ++i) diff |= static_cast<unsigned char>(typed[i] ^ derived[i]);
  return diff == 0;
}

namespace {
// These strings are the JSON names of the fields. Renaming a C++ member leaves the wire format
// alone; changing a string here does not.
constexpr api::WireField<PendingEnrollment> kPendingEnrollmentFields[] = {
    api::field<&PendingEnrollment::request_id>("request_id"),
    api::field<&PendingEnrollment::new_device_id>("new_device_id"),
    api::field<&PendingEnrollment::created_at>("created_at"), api::field<&PendingEnrollment::expires_at>("expires_at")};
constexpr api::WireRecord<PendingEnrollment> kPendingEnrollment{"struct PendingEnrollment", kPendingEnrollmentFields};
}  // namespace

// The unused tag argument exists to select this overload by type. The returned reference stays
// valid because the record has static storage.
const api::WireRecord<PendingEnrollment>& wire_record(std::type_identity<PendingEnrollment>) {
  return kPendingEnrollment;
}

api::ordered_json pending_enrollments_json(const std::vector<PendingEnrollment>& entries) {
  return api::to_wire_json(entries);
}

// There are two layers to test in the answer: the outer result reports a failed call, while an
// empty optional inside a success means that no such request exists.
asio::awaitable<CoreResult<std::optional<core::EnrollmentRequestRow>>> read_enrollment_request(
    std::shared_ptr<core::AppState> state, std::string request_id, bool want_approval_fields) {
  auto read_call = core::ds_read_enrollment(
      state, core::ReadEnrollmentBody{.request_id = std::move(request_id), .want_approval_fields = want_approval_fields});
  co_return co_await std::move(read_call);
}

// Approves a request after a person has typed the code shown for it. Nothing is posted until
// check_request has passed, and the keys it returns are the ones the seed is wrapped to.
asio::awaitable<CoreResult<void>> approve_device_enrollment(std::shared_ptr<core::AppState> state,
                                                            std::string request_id, std::string verification_code) {
  auto device_id = co_await this_device_id(*state);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  // Asks for the approval fields, since check_request needs the published keys and the stored
  // code; rejection reads the same row without them.
  auto read_call = read_enrollment_request(state, request_id, true);
  auto row = co_await std::move(read_call);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(request_error(request_id, "not found"));
  auto keys = check_request(**row, request_id, verification_code);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // The user and the new device are taken from the served row, so the caller supplies only the
  // request id and the code.
  auto approve_call = approve_enrollment_request(state, *device_id, request_id, (*row)->user_id,
                                                 (*row)->new_device_id, "approval", std::move(*keys));
  co_return co_await std::move(approve_call);
}

// Wraps the account seed for the new device and posts the approval. It does not examine the
// request itself, so callers must pass keys that have already been checked, as
// approve_device_enrollment does. `via` only labels the security event.
asio::awaitable<CoreResult<void>> approve_enrollment_request(std::shared_ptr<core::AppState> state,
                                                             std::string approver_device_id, std::string request_id,
                                                             std::string user_id, std::string new_device_id,
                                                             std::string via, PeerKeys keys) {
  auto seed_call = load_account_id_seed(state, user_id);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  auto wrapped = wrap_account_key(keys, request_id, seed->view());
  // Wiped right after its single use and before the result is tested, so the seed is cleared on
  // the failure path as well.
  seed->wipe();
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));

  core::ApproveEnrollmentRequest body{.request_id = request_id,
                                      .wrapped_account_key = api::base64_encode(*wrapped),
                                      .approved_by_device_id = approver_device_id,
                                      .user_id = user_id};
  auto approve_call = core::ds_approve_enrollment(state, std::move(body));
  if (auto approved = co_await std::move(approve_call); !approved) co_return std::unexpected(std::move(approved.error()));

  // Sent only after the approval went through. For a typed code the metadata reads
  // "via=approval,approver=" followed by the approving device's id.
  core::SecurityEventBody event{.kind = "device_enrolled",
                                .device_id = new_device_id,
                                .metadata = fmt::format("via={},approver={}", via, approver_device_id),
                                .user_id = user_id};
  auto event_call = core::ds_post_security_event(state, std::move(event));
  // The approval already stands at this point, so a lost event is logged; returning an error would
  // make a completed approval look failed.
  if (auto sent = co_await std::move(event_call); !sent) {
    core::diag_logf("[enrollment] DS security-event failed (non-fatal): {}", sent.error().display());
  }
  core::diag_logf("[enrollment] approved request {} for new device {} of user {}", request_id, new_device_id, user_id);
  co_return CoreResult<void>{};
}

// Refuses a request without needing a code. The row is read only to learn which user and new
// device the refusal and its event concern.
asio::awaitable<CoreResult<void>> reject_device_enrollment(std::shared_ptr<core::AppState> state,
                                                           std::string request_id) {
  auto device_id = co_await this_device_id(*state);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  auto read_call = read_enrollment_request(state, request_id, false);
  auto row = co_await std::move(read_call);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(request_error(request_id, "not found"));
  // The approved_by_device_id field carries the rejecting device here; the request type has the
  // same field name as the approval.
  core::RejectEnrollmentRequest body{
      .request_id = request_id, .approved_by_device_id = *device_id, .user_id = (*row)->user_id};
  auto reject_call = core::ds_reject_enrollment(state, std::move(body));
  if (auto rejected = co_await std::move(reject_call); !rejected) co_return std::unexpected(std::move(rejected.error()));
  core::SecurityEventBody event{
      .kind = "device_rejected", .device_id = (*row)->new_device_id, .metadata = std::nullopt, .user_id = (*row)->user_id};
  auto event_call = core::ds_post_security_event(state, std::move(event));
  // As with approval, the decision has been posted already, so a failed event does not change the
  // outcome.
  if (auto sent = co_await std::move(event_call); !sent) {
    core::diag_logf("[enrollment] DS security-event (reject) failed (non-fatal): {}", sent.error().display());
  }
  co_return CoreResult<void>{};
}

// Reduces the pending rows to the four fields that the wire record above describes, in the order
// they were received. No pending requests gives an empty list, not an error.
asio::awaitable<CoreResult<std::vector<PendingEnrollment>>> list_pending_enrollment_requests(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto read_call = core::ds_pending_enrollments(state, std::move(user_id));
  auto pending = co_await std::move(read_call);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  std::vector<PendingEnrollment> out;
  out.reserve(pending->requests.size());
  // Iterates by mutable reference so that the strings can be moved out; the rows must not be read
  // after this loop.
  for (auto& row : pending->requests) {
    out.push_back(PendingEnrollment{.request_id = std::move(row.id), .new_device_id = std::move(row.new_device_id),
                                    .created_at = std::move(row.created_at), .expires_at = std::move(row.expires_at)});
  }
  co_return out;
}

}  // namespace venlox::engine::enrollment
