#pragma once
// The signed-in user as the interface receives it from verify_otp and get_session, and the
// small rules sign-in shares: how an address appears in logs, which user ids are taken
// from the delivery service, and the name under which this build registers a device.
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/secret_text.hpp"

namespace venlox::engine {

// "Linux desktop": the platform word, a blank and the form word.
inline constexpr std::string_view kDeviceName = "Linux desktop";

struct SessionUser {
  std::string id;
  std::string email;
  std::string username;
  // Only after this device created the account's identity: shown once, stored nowhere.
  std::optional<core::SecretText> new_secret_key;
  bool enrollment_required = false;
};

// {"id", "email", "username", "new_secret_key" when present, "enrollment_required": true
// only when true}.
api::ordered_json session_user_json(const SessionUser& user);

// "***@" and what follows the last "@" of the trimmed address; "***" when there is no "@"
// or it is the last character. Logs show addresses only this way.
std::string mask_email(std::string_view email);

// The user id the delivery service answered, when it passes the user-id guard; otherwise
// "verify-otp returned a malformed user_id (<n> bytes); refusing to sign in".
core::CoreResult<std::string> check_user_id(std::string user_id);

}  // namespace venlox::engine
