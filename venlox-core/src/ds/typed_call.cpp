/*
 * Carries a typed request to the DS and brings back either the answer text or a bare success.
 * send_checked does the shared part: it writes the JSON body, posts it and turns a status outside
 * 200 to 299 into an error. ds_typed_read_text then reads and checks the answer body, while
 * ds_post_only stops after the status. The small error builders keep the wording of failures in
 * one place.
 */
#include "venlox/core/ds/typed_call.hpp"

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/account_fields.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/text/utf8.hpp"
#include "post_labels.hpp"

namespace venlox::core {

CoreError ds_serialize_error(std::string_view json_error_text) {
  return CoreError::message(fmt::format("ds_post serialize: {}", json_error_text));
}

// The field name goes in front of the error text, so a failure tells which value was bad. The
// decoded bytes are copied into the crypto::Bytes type.
CoreResult<crypto::Bytes> decode_ds_base64(std::string_view field, std::string_view text) {
  auto bytes = api::base64_decode(text);
  if (!bytes) {
    return std::unexpected(CoreError::message(fmt::format("{}: invalid base64 from DS: {}", field, bytes.error().text())));
  }
  return crypto::Bytes(bytes->begin(), bytes->end());
}

CoreError ds_decode_error(std::string_view path, std::string_view client_error_text) {
  return CoreError::message(fmt::format("ds_post {} decode: {}", path, client_error_text));
}

asio::awaitable<CoreResult<net::HttpResponse>> ds_response_check_status(net::HttpResponse response, std::string path,
                                                                        std::string label) {
  // Both ends count as success, so 200 and 299 pass and 199 and 300 do not. The response is handed
  // on with its body unread, as a body is read further on.
  if (response.status >= 200 && response.status <= 299) co_return std::move(response);
  std::string text;
  if (response.body) {
    auto bytes = co_await net::read_body(*response.body);
    // A failed body read is ignored on purpose of the status: the error is still built from it,
    // with empty text. The lossy conversion lets a body that isn't valid UTF-8 appear in the error
    // too.
    if (bytes) text = text::utf8_lossy(*bytes);
  }
  co_return std::unexpected(ds_http_error(label, path, response.status, std::move(text)));
}

CoreResult<crypto::Bytes> write_request_body(const api::ordered_json& request, std::string_view serialize_label) {
  auto text = api::to_json_text(request);
  if (!text) return std::unexpected(CoreError::message(fmt::format("{} serialize: {}", serialize_label, text.error().text())));
  crypto::Bytes body;
  // Reserves at least 128 bytes: a text of 40 bytes gets room for 128, one of 300 gets room for
  // 300.
  body.reserve(std::max<std::size_t>(128, text->size()));
  body.assign(text->begin(), text->end());
  return body;
}

// A response without a body counts as empty text and skips the account field check.
asio::awaitable<CoreResult<std::string>> read_answer_text(net::HttpResponse response, std::string path) {
  if (!response.body) co_return std::string();
  auto bytes = co_await net::read_body(*response.body);
  if (!bytes) co_return std::unexpected(ds_decode_error(path, bytes.error().text));
  std::string text(bytes->begin(), bytes->end());
  // The check runs before the text is returned, so callers of ds_typed_read_text never decode an
  // answer that failed it.
  if (auto checked = check_answer_account_fields(path, text); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return text;
}

namespace {

// Write, send, check the status: what both patterns share.
asio::awaitable<CoreResult<net::HttpResponse>> send_checked(std::shared_ptr<AppState> state, std::string path,
                                                            RequestClass request_class, api::ordered_json request) {
  auto body = write_request_body(request, "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The body is moved in, but path is passed as a copy because the status check needs it again for
  // its error.
  auto ds_post_call = ds_post(std::move(*body), state, path, request_class);
  auto response = co_await std::move(ds_post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto ds_response_check_status_call = ds_response_check_status(std::move(*response), path, kDsPostLabel);
  co_return co_await std::move(ds_response_check_status_call);
}
}  // namespace

asio::awaitable<CoreResult<std::string>> ds_typed_read_text(std::shared_ptr<AppState> state, std::string path,
                                                            RequestClass request_class, api::ordered_json request) {
  auto send_checked_call = send_checked(state, path, request_class, std::move(request));
  auto checked = co_await std::move(send_checked_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto read_answer_text_call = read_answer_text(std::move(*checked), path);
  co_return co_await std::move(read_answer_text_call);
}

// The response is dropped with its body unread, so an unexpected answer under a 2xx status goes
// unnoticed here.
asio::awaitable<CoreResult<void>> ds_post_only(std::shared_ptr<AppState> state, std::string path,
                                               RequestClass request_class, api::ordered_json request) {
  auto send_checked_call = send_checked(state, path, request_class, std::move(request));
  auto checked = co_await std::move(send_checked_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return CoreResult<void>{};
}

}  // namespace venlox::core
