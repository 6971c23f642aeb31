/*
 * Checks how the testbed's web site turns JSON controls into pages and how it answers requests for
 * them. The first test reads pages with read_web_page and tries the controls it must refuse, up to
 * the size limit. The second puts a page into a WebSite by hand and asks web_site_answer for it,
 * watching the log that each call extends.
 */
#include <gtest/gtest.h>

#include "venlox/testbed/web_site.hpp"

namespace venlox::testbed {
namespace {

TEST(web_site, PagesAreReadFromTheirControlsOrRefused) {
  const auto page = read_web_page(nlohmann::json::parse(
      R"({"path":"/p","status":302,"headers":{"Location":"/q","Content-Type":"text/html"},"body":"ab","size":5,"delay_ms":10})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->first, "/p");
  EXPECT_EQ(page->second.status, 302u);
  // A size larger than the body pads it with spaces: "ab" with size 5 gets three of them.
  EXPECT_EQ(page->second.body, "ab   ");
  EXPECT_EQ(page->second.delay_ms, 10u);
  EXPECT_EQ(page->second.headers.size(), 2u);
  const auto bytes = read_web_page(nlohmann::json::parse(R"({"path":"/b","body_base64":"AP8=","chunked":true})"));
  ASSERT_TRUE(bytes) << bytes.error();
  // The explicit length 2 is needed because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(bytes->second.body, std::string("\x00\xFF", 2));
  EXPECT_TRUE(bytes->second.chunked);
  // Each control breaks one rule: no path, a path without its slash, a status below 100, a size
  // smaller than the body, two bodies at once, chunked together with a declared length, and a line
  // break inside a header value.
  for (const char* refused : {
           R"({"status":200})",
           R"({"path":"no-slash"})",
           R"({"path":"/p","status":99})",
           R"({"path":"/p","body":"abc","size":2})",
           R"({"path":"/p","body":"a","body_base64":"YQ=="})",
           R"({"path":"/p","chunked":true,"declare_length":9})",
           R"({"path":"/p","headers":{"X":"a\r\nb"}})",
       }) {
    EXPECT_FALSE(read_web_page(nlohmann::json::parse(refused))) << refused;
  }
  // The largest page is accepted, one byte more is refused.
  const auto size_control = [](std::uint64_t size) {
    return nlohmann::json{{"path", "/p"}, {"size", size}};
  };
  EXPECT_TRUE(read_web_page(size_control(kMaxWebPageBytes)));
  EXPECT_FALSE(read_web_page(size_control(kMaxWebPageBytes + 1)));
}

TEST(web_site, AnswersItsPagesAndLogsEveryRequest) {
  WebSite site;
  site.pages.emplace("/p", WebPage{.status = 200, .headers = {{"Content-Type", "text/html"}, {"X-Extra", "1"}}, .body = "hi"});
  Request request{.transport = Transport::https, .method = "GET", .path = "/p", .headers = {{"user-agent", "UA"}, {"accept", "text/html"}}};
  const Response page = web_site_answer(site, request);
  EXPECT_EQ(page.status, 200u);
  // The content type is given among the page's headers but comes back in a response field of its
  // own.
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.body, "hi");
  request.path = "/missing";
  EXPECT_EQ(web_site_answer(site, request).status, 404u);
  // The request answered with 404 is logged as well. Numbering starts at 1, so the entry at index
  // 1 carries seq 2.
  ASSERT_EQ(site.log.size(), 2u);
  EXPECT_EQ(site.log[0]["user_agent"], "UA");
  EXPECT_EQ(site.log[1]["path"], "/missing");
  EXPECT_EQ(site.log[1]["seq"], 2);
}

}  // namespace
}  // namespace venlox::testbed
