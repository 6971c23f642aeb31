#pragma once
// What the delivery-service route files share: the usual refusals, reading an optional
// text, and the wrapper that checks a device signature before a handler reads the body.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/testbed/ds_auth.hpp"
#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed::ds_routes {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

inline Response no_content() { return Response{.status = 204, .body = {}, .content_type = {}}; }
inline Response forbidden(std::string_view message) { return error_response(403, "forbidden", message); }
inline Response bad_request(std::string_view message) { return error_response(400, "bad_request", message); }

inline std::string text_or(const json& body, const char* key, std::string fallback) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::move(fallback);
}

// A device-signed endpoint: the signature is checked before the body is read.
template <class F>
auto signed_route(F handler) {
  return [handler](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, std::chrono::system_clock::now());
    if (!caller) return std::move(caller.error());
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (!body->is_object()) return bad_request("the body is a JSON object");
    return handler(*caller, *body, state.ds);
  };
}

// The body's "user_id" when given must name the signer: a device reads for its own user.
inline std::optional<Response> check_acting_user(const DsCaller& caller, const json& body) {
  if (body.contains("user_id") && body["user_id"].is_string() && body["user_id"].get<std::string>() != caller.user_id) {
    return forbidden("user_id is not the signing user");
  }
  return std::nullopt;
}

}  // namespace venlox::testbed::ds_routes
