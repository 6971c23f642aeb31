/*
 * Turns a JSON description into a scripted page and answers requests from the stored pages.
 * read_web_page checks the description and returns the path with the finished page, or the text of
 * the first fault it meets. web_site_answer looks a request up among those pages and logs it in
 * the same WebSite, so the log shows what a client asked for, whether or not a page was there.
 */
#include "venlox/testbed/web_site.hpp"

#include "answer_helpers.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"

namespace venlox::testbed {


std::expected<std::pair<std::string, WebPage>, std::string> read_web_page(const nlohmann::json& control) {
  if (!control.is_object()) return std::unexpected(std::string("a page is a JSON object"));
  WebPage page;
  auto path = read_control_answer(control, page.status, page.headers);
  if (!path) return std::unexpected(path.error());
  // Presence alone counts here: even an empty body beside body_base64 is refused. With neither
  // given, the page's body stays as WebPage starts it.
  if (control.contains("body") && control.contains("body_base64")) {
    return std::unexpected(std::string("body and body_base64 exclude each other"));
  }
  if (control.contains("body")) {
    if (!control["body"].is_string()) return std::unexpected(std::string("body must be a text"));
    page.body = control["body"].get<std::string>();
  } else if (control.contains("body_base64")) {
    if (!control["body_base64"].is_string()) return std::unexpected(std::string("body_base64 must be a text"));
    auto bytes = api::base64_decode(control["body_base64"].get<std::string>());
    if (!bytes) return std::unexpected(std::string("body_base64 is not base64"));
    page.body.assign(bytes->begin(), bytes->end());
  }
  // Pads the body with spaces up to size, so a large page needs no large request. A body of 5
  // bytes with size 8 gains three spaces; size 3 is refused rather than cutting the text.
  if (control.contains("size")) {
    auto size = control_number(control, "size", 0, kMaxWebPageBytes);
    if (!size) return std::unexpected(size.error());
    if (*size < page.body.size()) return std::unexpected(std::string("size is smaller than the body"));
    page.body.resize(*size, ' ');
  }
  if (control.contains("delay_ms")) {
    auto delay = control_number(control, "delay_ms", 0, 60'000);
    if (!delay) return std::unexpected(delay.error());
    page.delay_ms = static_cast<unsigned>(*delay);
  }
  if (control.contains("chunked")) {
    if (!control["chunked"].is_boolean()) return std::unexpected(std::string("chunked must be true or false"));
    page.chunked = control["chunked"].get<bool>();
  }
  // The declared length is not compared with the body, so a page of 5 bytes may declare 100.
  if (control.contains("declare_length")) {
    auto length = control_number(control, "declare_length", 0, 1ull << 40);
    if (!length) return std::unexpected(length.error());
    page.declared_length = *length;
  }
  // Checked once both are read; "chunked": false beside declare_length passes.
  if (page.chunked && page.declared_length) return std::unexpected(std::string("chunked and declare_length exclude each other"));
  return std::pair{std::move(*path), std::move(page)};
}

Response web_site_answer(WebSite& site, const Request& request) {
  // A header the request lacks is logged as null, not left out, so each entry has the same
  // members.
  auto text_of = [&](std::string_view name) -> nlohmann::ordered_json {
    if (auto value = request.header(name)) return body_text(*value).text;
    return nullptr;
  };
  // Logged before the lookup, so requests answered with 404 are in the log too.
  site.log.push_back(nlohmann::ordered_json{{"seq", site.next_seq++},
                                            {"method", request.method},
                                            {"path", request.path},
                                            {"query", request.query},
                                            {"host", text_of("host")},
                                            {"user_agent", text_of("user-agent")},
                                            {"accept", text_of("accept")}});
  // The path alone picks the page; the query is only logged.
  const auto found = site.pages.find(request.path);
  if (found == site.pages.end()) {
    return Response{.status = 404, .body = "<!doctype html><title>Not found</title>", .content_type = "text/html"};
  }
  const WebPage& page = found->second;
  // HEAD gets the page's status and headers without its body.
  Response response{.status = page.status, .body = request.method == "HEAD" ? std::string() : page.body, .content_type = ""};
  response.declared_length = page.declared_length;
  response.length_untold = page.chunked;
  add_given_headers(response, page.headers);
  return response;
}

}  // namespace venlox::testbed
