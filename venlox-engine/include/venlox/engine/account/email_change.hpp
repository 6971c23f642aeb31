#pragma once
// Moving the account to another e-mail address: the service mails codes to the new and the
// current address; both codes together move it, and this device then knows the account
// under the new address (its login address and accounts-index entry).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

inline constexpr std::string_view kRequestEmailChangePath = core::kRequestEmailChangePath;
inline constexpr std::string_view kVerifyEmailChangePath = core::kVerifyEmailChangePath;

// The service's yes to a change: {"status": "ok", "username"?}; none for any other answer.
struct EmailChanged {
  std::optional<std::string> username;
};
std::optional<EmailChanged> parse_email_changed(std::string_view body);

// Asks for the codes; a blank address is refused before any request.
boost::asio::awaitable<core::CoreResult<void>> request_email_change_otp(std::shared_ptr<core::AppState> state,
                                                                        std::string new_email,
                                                                        std::optional<std::string> lang);

// Sends both codes; on the service's yes the new address becomes the user's login address.
boost::asio::awaitable<core::CoreResult<void>> verify_email_change(std::shared_ptr<core::AppState> state,
                                                                   std::string user_id, std::string new_email,
                                                                   std::string code, std::string current_code,
                                                                   std::optional<std::string> lang);

}  // namespace venlox::engine
