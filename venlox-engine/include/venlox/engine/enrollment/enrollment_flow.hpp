#pragma once
// Adding a device by request and approval. The new device files a request under its
// sign-in session and waits; a signed-in device of the account lists the pending
// requests, checks the code the user typed against the request and hands over the
// identity seed wrapped to the request's keys, or refuses it; the new device opens the
// wrap, installs the seed and, once a PIN is set, finishes itself (certificate, key
// packages, approver record, a join of every conversation). The requester secret lives
// only in memory between the new device's two steps.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/enrollment_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/enrollment/enrollment_crypto.hpp"

namespace venlox::engine::enrollment {

namespace asio = boost::asio;

// "device_id not set — login incomplete"
inline constexpr std::string_view kDeviceIdNotSet = "device_id not set \u2014 login incomplete";

struct EnrollmentStart {
  std::string request_id;
  std::string verification_code;
  std::string expires_at;
};
api::ordered_json enrollment_start_json(const EnrollmentStart& start);

// "approved", "rejected" or "expired"; the approver only with "approved".
struct EnrollmentApproval {
  std::string status;
  std::optional<std::string> approved_by_device_id;
};
api::ordered_json enrollment_approval_json(const EnrollmentApproval& approval);

// The entry the interface shows for a pending request.
struct PendingEnrollment {
  std::string request_id;
  std::string new_device_id;
  std::string created_at;
  std::string expires_at;
};
api::ordered_json pending_enrollments_json(const std::vector<PendingEnrollment>& entries);

// How long a wait polls: the first delay, its ceiling and the whole wait.
struct EnrollmentWaitPolicy {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{8000};
  std::chrono::milliseconds deadline{605000};
};

// A pause on the runtime's timer; the waits of this subsystem sleep through it.
asio::awaitable<void> pause_for(std::chrono::milliseconds delay);

// ---- The new device ----

asio::awaitable<core::CoreResult<EnrollmentStart>> start_device_enrollment(std::shared_ptr<core::AppState> state,
                                                                           std::string user_id);

asio::awaitable<core::CoreResult<EnrollmentApproval>> await_enrollment_approval(
    std::shared_ptr<core::AppState> state, std::string request_id, EnrollmentWaitPolicy policy = {});

// After every PIN creation: drops the link binding, publishes the certificate, tops up key
// packages, records the approver and joins every conversation without a local group. Only
// a missing device id and a failed directory read fail it; the other steps log and go on.
asio::awaitable<core::CoreResult<void>> finalize_device_enrollment(std::shared_ptr<core::AppState> state,
                                                                   std::string user_id);

// ---- The approving device ----

// The stored request; none when the service knows no such request.
asio::awaitable<core::CoreResult<std::optional<core::EnrollmentRequestRow>>> read_enrollment_request(
    std::shared_ptr<core::AppState> state, std::string request_id, bool want_approval_fields);

asio::awaitable<core::CoreResult<void>> approve_device_enrollment(std::shared_ptr<core::AppState> state,
                                                                  std::string request_id,
                                                                  std::string verification_code);

// The approval proper, shared with other ways of adding a device (`via` names the way).
asio::awaitable<core::CoreResult<void>> approve_enrollment_request(std::shared_ptr<core::AppState> state,
                                                                   std::string approver_device_id,
                                                                   std::string request_id, std::string user_id,
                                                                   std::string new_device_id, std::string via,
                                                                   PeerKeys keys);

asio::awaitable<core::CoreResult<void>> reject_device_enrollment(std::shared_ptr<core::AppState> state,
                                                                 std::string request_id);

asio::awaitable<core::CoreResult<std::vector<PendingEnrollment>>> list_pending_enrollment_requests(
    std::shared_ptr<core::AppState> state, std::string user_id);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool codes_match(std::string_view typed, std::string_view derived);

}  // namespace venlox::engine::enrollment
