/*
 * Turns a session user into JSON, masks e-mail addresses for log lines, and rejects malformed user
 * ids before sign-in goes on.
 */
#include "venlox/engine/account/session_user.hpp"

#include <fmt/core.h>

#include "venlox/core/user_id.hpp"

namespace venlox::engine {

api::ordered_json session_user_json(const SessionUser& user) {
  api::ordered_json out;
  out["id"] = user.id;
  out["email"] = user.email;
  out["username"] = user.username;
  // Both optional keys are left out when they do not apply, so a reader must take a missing key as
  // none or false.
  if (user.new_secret_key) out["new_secret_key"] = std::string(user.new_secret_key->view());
  if (user.enrollment_required) out["enrollment_required"] = true;
  return out;
}

std::string mask_email(std::string_view email) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = email.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "***";
  const std::string_view trimmed = email.substr(first, email.find_last_not_of(kSpace) - first + 1);
  const auto at = trimmed.rfind('@');
  if (at == std::string_view::npos || at + 1 == trimmed.size()) return "***";
  return fmt::format("***@{}", trimmed.substr(at + 1));
}

core::CoreResult<std::string> check_user_id(std::string user_id) {
  if (core::valid_user_id(user_id)) return user_id;
  // The message gives the length of the id and not its text.
  return std::unexpected(core::CoreError::message(
      fmt::format("verify-otp returned a malformed user_id ({} bytes); refusing to sign in", user_id.size())));
}

}  // namespace venlox::engine
