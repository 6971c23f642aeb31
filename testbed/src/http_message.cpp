/*
 * Gives handlers their view of a request and the usual shapes of an answer. Lookups scan the
 * stored headers or the raw query on each call and return views into the request, so the request
 * must outlive them. JSON answers, errors included, go through json_response.
 */
#include "venlox/testbed/http_message.hpp"

#include "venlox/api/json.hpp"
#include "venlox/testbed/encoding.hpp"

namespace venlox::testbed {

std::string_view transport_name(Transport transport) {
  switch (transport) {
    case Transport::https: return "https";
    case Transport::http: return "http";
    case Transport::h3: return "h3";
  }
  return "unknown";
}

// Compares exactly, so the name must be passed in lowercase, as request_from_header stores it; the
// first of repeated headers wins.
std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// The first match wins and nothing is percent-decoded. For "a=1&b&a=2", "a" gives "1", "b" gives
// an empty value and "c" gives nullopt.
std::optional<std::string_view> Request::query_param(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

Response json_response(unsigned status, const nlohmann::ordered_json& body) {
  // Texts taken from requests may be malformed UTF-8; replace rather than fail.
  return Response{.status = status, .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Response error_response(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body{{"error", code}};
  if (!message.empty()) body["message"] = message;
  return json_response(status, body);
}

std::expected<nlohmann::json, Response> parse_json_body(const Request& request) {
  // The strict reader bounds the nesting, so a deeply nested body is refused here instead
  // of exhausting the stack of whatever walks it later.
  auto parsed = api::parse_json(request.body);
  if (!parsed) {
    return std::unexpected(error_response(400, "bad_request", "the body is not valid JSON: " + parsed.error().text()));
  }
  return nlohmann::json(parsed->root().to_ordered_json());
}

// The flag tells the reader whether the text is base64 (true) or the body itself.
BodyText body_text(std::string_view body) {
  if (is_valid_utf8(body)) return BodyText{std::string(body), false};
  return BodyText{to_base64(body), true};
}

}  // namespace venlox::testbed
