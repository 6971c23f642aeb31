#pragma once
// A small web site on an HTTPS port of its own, standing in for the pages and pictures a
// link preview fetches from the open internet. Tests set each page (status, headers, body,
// a delay, a chunked or a declared length) through the controls; every request the site
// gets is logged, so a test can tell that nothing was fetched at all.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

struct WebPage {
  unsigned status = 200;
  HeaderList headers;  // as given, Content-Type included
  std::string body;
  unsigned delay_ms = 0;  // before the answer leaves
  bool chunked = false;   // no length told
  std::optional<std::uint64_t> declared_length;  // told in place of the body's own size
};

struct WebSite {
  std::map<std::string, WebPage, std::less<>> pages;  // by path, exactly
  std::vector<nlohmann::ordered_json> log;
  std::uint64_t next_seq = 1;
};

// The largest body a page may have (`size` included): larger than any preview reads.
inline constexpr std::uint64_t kMaxWebPageBytes = 64ull << 20;

// A page from its control body {path, status?, headers?, body? | body_base64?, size?,
// delay_ms?, chunked?, declare_length?}: `headers` an object of names to values; `size`
// pads the body with spaces to that many bytes. The path and the page, or why not.
std::expected<std::pair<std::string, WebPage>, std::string> read_web_page(const nlohmann::json& control);

// The answer to a request of the site: the page at its path (404 without one), and the
// log entry {seq, method, path, query, host, user_agent, accept} appended.
Response web_site_answer(WebSite& site, const Request& request);

}  // namespace venlox::testbed
