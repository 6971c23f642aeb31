#pragma once
// Small pieces that several control routes share.
#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/testbed/encoding.hpp"
#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

// Headers a test control gives an answer: Content-Type becomes the answer's own, the rest
// are added as they are.
inline void add_given_headers(Response& response, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (to_lower_ascii(name) == "content-type") {
      response.content_type = value;
    } else {
      response.headers.emplace_back(name, value);
    }
  }
}

// A whole number `key` of the control from `least` to `most`, or why not.
inline std::expected<std::uint64_t, std::string> control_number(const nlohmann::json& control, const char* key,
                                                                std::uint64_t least, std::uint64_t most) {
  const auto& value = control.at(key);
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < least || value.get<std::uint64_t>() > most) {
    return std::unexpected(fmt::format("{} must be a whole number from {} to {}", key, least, most));
  }
  return value.get<std::uint64_t>();
}

// A header value a control gives: a text without CR, LF or NUL (it is written out as it is).
inline std::expected<std::string, std::string> control_header_text(std::string_view name, const nlohmann::json& value) {
  if (!value.is_string() || name.empty()) return std::unexpected(std::string("headers must be an object of texts"));
  auto text = value.get<std::string>();
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(fmt::format("header {} holds CR, LF or NUL", name));
  }
  return text;
}

// The fields every answer a control sets up shares: "path" (required, starting with /), and
// "status" (200 to 599) and "headers" (an object of texts) when given, into `status` and
// `headers`; the path, or why the control does not read.
inline std::expected<std::string, std::string> read_control_answer(const nlohmann::json& control, unsigned& status,
                                                                   HeaderList& headers) {
  if (!control.contains("path") || !control["path"].is_string() || !control["path"].get<std::string>().starts_with("/")) {
    return std::unexpected(std::string("path must be a text starting with /"));
  }
  if (control.contains("status")) {
    auto given = control_number(control, "status", 200, 599);
    if (!given) return std::unexpected(given.error());
    status = static_cast<unsigned>(*given);
  }
  if (control.contains("headers")) {
    if (!control["headers"].is_object()) return std::unexpected(std::string("headers must be an object of texts"));
    for (const auto& [name, value] : control["headers"].items()) {
      auto text = control_header_text(name, value);
      if (!text) return std::unexpected(text.error());
      headers.emplace_back(name, std::move(*text));
    }
  }
  return control["path"].get<std::string>();
}

// The "since" query parameter of a log listing (0 without one), or the 400 answer.
inline std::expected<std::uint64_t, Response> since_query(const Request& request) {
  std::uint64_t since = 0;
  if (auto text = request.query_param("since")) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), since);
    if (ec != std::errc() || end != text->data() + text->size()) {
      return std::unexpected(error_response(400, "bad_request", "\"since\" must be a whole number"));
    }
  }
  return since;
}

// The entries of a request log whose "seq" is past `since`, in order.
template <class Log>
nlohmann::ordered_json log_entries_since(const Log& log, std::uint64_t since) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : log)
    if (entry["seq"].template get<std::uint64_t>() > since) out.push_back(entry);
  return out;
}

}  // namespace venlox::testbed
