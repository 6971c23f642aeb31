#pragma once
// The two patterns every delivery-service endpoint follows on top of ds_post: the typed
// read (write the request, send it, check the status, decode the answer) and the
// post-only call (write, send, check the status, leave the body unread).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/wire_reader.hpp"

namespace venlox::core {

// "ds_post serialize: <error>"
CoreError ds_serialize_error(std::string_view json_error_text);
// "ds_post <path> decode: <error>"
CoreError ds_decode_error(std::string_view path, std::string_view client_error_text);
// The text of an answer that reads but does not decode; the JSON reader's own message
// never reaches the caller.
inline constexpr std::string_view kBodyDecodingError = "error decoding response body";

// A 2xx answer passes unchanged; any other becomes the status error of `label` and the
// path, carrying the body read as text (empty when it cannot be read).
asio::awaitable<CoreResult<net::HttpResponse>> ds_response_check_status(net::HttpResponse response, std::string path,
                                                                        std::string label);

// The request record written as compact JSON; the error carries `serialize_label`
// ("ds_post" or "ds_post_session").
CoreResult<crypto::Bytes> write_request_body(const api::ordered_json& request, std::string_view serialize_label);

// Reads the whole body of a checked answer: the text, or the decode error for the path, or
// the refusal of an answer whose handles or display names break their rules
// (account_fields.hpp).
asio::awaitable<CoreResult<std::string>> read_answer_text(net::HttpResponse response, std::string path);

// Send, check, read: the answer body of a typed read.
asio::awaitable<CoreResult<std::string>> ds_typed_read_text(std::shared_ptr<AppState> state, std::string path,
                                                            RequestClass request_class, api::ordered_json request);

// Send and check; the body is not read.
asio::awaitable<CoreResult<void>> ds_post_only(std::shared_ptr<AppState> state, std::string path,
                                               RequestClass request_class, api::ordered_json request);

// The decoded record of an answer text, or the decode error for the path.
template <class T>
CoreResult<T> decode_answer(std::string_view path, std::string_view body,
                            const std::function<T(const api::JsonValue&, bool&)>& read) {
  auto decoded = read_wire_answer<T>(body, read);
  if (!decoded) return std::unexpected(ds_decode_error(path, kBodyDecodingError));
  return std::move(*decoded);
}

// The same for an answer read by its record's own declaration.
template <class T>
CoreResult<T> decode_record(std::string_view path, std::string_view body) {
  return decode_answer<T>(path, body, [](const api::JsonValue& value, bool& failed) {
    return read_answer_record<T>(value, failed);
  });
}

using api::text_or_null;

}  // namespace venlox::core
