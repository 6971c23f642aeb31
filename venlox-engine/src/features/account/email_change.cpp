/*
 * Moves an account to a new email address in two calls: one asks the service for the codes, the
 * other submits them. Both trim the address, post JSON through one helper and hand failures back
 * as a `CoreError`. Verification sorts the answer by status, and only a 200 whose body says "ok"
 * leads on to the local records. Those are written last and a failure there does not fail the
 * call, because the service has changed the address by then.
 */
#include "venlox/engine/account/email_change.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/net/http_types.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;

// `path` and `body` are not owned by the coroutine, so a caller keeps both alive until the awaited
// answer is in, as the locals and constants in the two callers do.
asio::awaitable<CoreResult<core::net::HttpResponse>> post_json(std::shared_ptr<core::AppState> state,
                                                               std::string_view path, const api::ordered_json& body) {
  auto bytes = core::write_request_body(body, "ds_post");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto post_call = core::ds_post(std::move(*bytes), state, std::string(path), core::RequestClass::Write);
  co_return co_await std::move(post_call);
}

// The answer body as text; an unreadable one is empty.
asio::awaitable<std::string> body_text(core::net::HttpResponse& response) {
  std::string text;
  // A missing body and a failed read both leave `text` empty, so a caller cannot tell either from
  // an answer that had nothing in it.
  if (response.body) {
    auto read_call = core::net::read_body(*response.body);
    if (auto bytes = co_await std::move(read_call)) text.assign(bytes->begin(), bytes->end());
  }
  co_return text;
}

}  // namespace

// Text that does not parse and a status other than "ok" give the same nullopt. An unset `username`
// is still a success, and the caller decides what that means.
std::optional<EmailChanged> parse_email_changed(std::string_view body) {
  const auto answer = api::read_wire_text<core::EmailChangedAnswer>(body);
  if (!answer || answer->status != "ok") return std::nullopt;
  return EmailChanged{.username = answer->username};
}

asio::awaitable<CoreResult<void>> request_email_change_otp(std::shared_ptr<core::AppState> state,
                                                           std::string new_email, std::optional<std::string> lang) {
  // Trimming comes before the check, so an address of nothing but white space ends as
  // `EmailRequired` and no request goes out.
  const std::string address(text::trim_unicode_white_space(new_email));
  if (address.empty()) co_return std::unexpected(CoreError::user(CoreErrorCode::EmailRequired));
  const auto body = api::to_wire_json(core::EmailChangeRequest{.new_email = address, .lang = std::move(lang)});
  auto post_call = post_json(state, kRequestEmailChangePath, body);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Only the failure is of interest here: the body of a good answer is not looked at.
  auto check_call = core::ds_response_check_status(std::move(*response), std::string(kRequestEmailChangePath), "ds_post");
  auto checked = co_await std::move(check_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> verify_email_change(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      std::string new_email, std::string code,
                                                      std::string current_code, std::optional<std::string> lang) {
  // Trimmed as in the request step, so the same input names the same address in both calls. This
  // form is also the one stored locally at the end.
  const std::string address(text::trim_unicode_white_space(new_email));
  const auto body = api::to_wire_json(core::EmailChangeVerification{
      .new_email = address, .code = code, .current_code = current_code, .lang = std::move(lang)});
  const std::string path(kVerifyEmailChangePath);
  auto post_call = post_json(state, path, body);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));

  switch (response->status) {
    case 200: break;
    // One status stands for two wrong codes, and the body tells them apart. A body containing
    // "invalid_current_code" gives `EmailCurrentCodeMismatch`; one with neither marker, or one
    // that could not be read and so is empty, falls to `OtpInvalid`.
    case 401: {
      auto text_call = body_text(*response);
      const std::string text = co_await std::move(text_call);
      const bool current = text.find("current-address") != std::string::npos ||
                           text.find("invalid_current_code") != std::string::npos;
      co_return std::unexpected(
          CoreError::user(current ? CoreErrorCode::EmailCurrentCodeMismatch : CoreErrorCode::OtpInvalid));
    }
    case 403: co_return std::unexpected(CoreError::user(CoreErrorCode::EmailChangeNotRequested));
    case 409: co_return std::unexpected(CoreError::user(CoreErrorCode::EmailTaken));
    case 429: co_return std::unexpected(CoreError::user(CoreErrorCode::OtpTooManyAttempts));
    default: {
      // Any other answer, 2xx ones included, is the status error with its body.
      auto text_call = body_text(*response);
      std::string text = co_await std::move(text_call);
      // The body goes into an error text and may hold any bytes, hence the lossy conversion to
      // UTF-8.
      co_return std::unexpected(core::ds_http_error("ds_post", path, response->status, text::utf8_lossy(text)));
    }
  }
  // The body is still unread here: each branch above that reads it also returns, so the whole
  // response can be moved on.
  auto text_call = core::read_answer_text(std::move(*response), path);
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto changed = parse_email_changed(*text);
  // A 200 that does not say "ok" is reported as a decoding error, before any local record is
  // touched.
  if (!changed) co_return std::unexpected(core::ds_decode_error(path, core::kBodyDecodingError));
  // Without a username neither local record is written, the login email included, and the change
  // still counts as done.
  if (!changed->username) co_return CoreResult<void>{};

  if (auto recorded = record_signed_in_account(*state, user_id, *changed->username); !recorded) {
    core::diag_logf("[auth] email-change accounts.json mirror failed: {}", recorded.error().display());
  }
  // Logs its own failure, which does not undo the change.
  auto persist_call = persist_login_email(state, user_id, address);
  co_await std::move(persist_call);
  co_return CoreResult<void>{};
}

}  // namespace venlox::engine
