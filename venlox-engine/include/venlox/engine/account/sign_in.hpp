#pragma once
// Sign-in by e-mail one-time code: the code asked for, then checked, which binds this
// installation to the account (creating the account's identity on its first device) and
// answers the signed-in user.
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/ds/link_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/account/session_user.hpp"

namespace venlox::engine {

// Asks the delivery service to mail a code to `email` (sent as given), in `lang` when given.
boost::asio::awaitable<core::CoreResult<void>> request_otp(std::shared_ptr<core::AppState> state, std::string email,
                                                           std::optional<std::string> lang);

// Checks the code; on success settles the device id, runs the first-device bootstrap or
// registers this device with the existing account, records the account and answers it.
// Errors: otp_invalid (401), otp_too_many_attempts (429), the malformed-user-id text, and
// whatever the bootstrap or registration met.
boost::asio::awaitable<core::CoreResult<SessionUser>> verify_otp(std::shared_ptr<core::AppState> state,
                                                                 std::string email, std::string code);

// The end of a sign-in whose session the service handed over for a claimed link or an
// accepted offer: the user id checked, the published key reconciled, the device bound to
// `device_id` and registered under the session, the account recorded.
boost::asio::awaitable<core::CoreResult<SessionUser>> complete_sign_in(std::shared_ptr<core::AppState> state,
                                                                       core::ClaimLinkResponse session,
                                                                       std::string device_id);

}  // namespace venlox::engine
