#pragma once
// Small pieces that several control routes share.
#include <charconv>
#include <cstdint>
#include <expected>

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
