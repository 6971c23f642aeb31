// The stand-in for Slack's file hosts: its controls, serving by Host and path under its own
// certificate, generated bodies, and files kept across a restart.
#include <gtest/gtest.h>

#include "testbed_fixture.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/testbed/file_host.hpp"

namespace venlox::testbed {
namespace {

// Takes one control through JSON to a key and file, back out through hosted_file_json and in
// again, so a field that either direction loses shows up as a mismatch. The second control holds
// its body as bytes instead of a size, so both kinds of body are covered before the refusals.
TEST(file_host, FilesAreReadFromTheirControlsOrRefused) {
  const auto file = read_hosted_file(nlohmann::json::parse(
      R"({"host":"Files.Slack.com","path":"/a","status":302,"headers":{"Content-Type":"text/html"},"size":7,"location":"/b"})"));
  ASSERT_TRUE(file) << file.error();
  // The control spells the host "Files.Slack.com", but the key holds it in lower case, so two
  // spellings of one host lead to the same file.
  EXPECT_EQ(file->first, (HostedFileKey{"files.slack.com", "/a"}));
  EXPECT_EQ(file->second.status, 302u);
  EXPECT_EQ(hosted_body_size(file->second), 7u);
  EXPECT_EQ(file->second.location, "/b");
  const auto bytes = read_hosted_file(nlohmann::json::parse(R"({"host":"slack-edge.com","path":"/b","body_base64":"AP8="})"));
  ASSERT_TRUE(bytes) << bytes.error();
  // The length is passed because the first byte is zero: std::string built from the literal alone
  // would stop there and be empty.
  EXPECT_EQ(*bytes->second.body, std::string("\x00\xFF", 2));
  // What it was read from reads back to the same file; what is not set is left out.
  EXPECT_EQ(hosted_file_json(file->first, file->second).dump(),
            R"({"host":"files.slack.com","path":"/a","status":302,"headers":{"Content-Type":"text/html"},"size":7,)"
            R"("location":"/b"})");
  // This control set neither status nor headers, and they come back as their defaults, 200 and an
  // empty object. The dumps are compared as text, so the order of the keys counts too.
  EXPECT_EQ(hosted_file_json(bytes->first, bytes->second).dump(),
            R"({"host":"slack-edge.com","path":"/b","status":200,"headers":{},"body_base64":"AP8="})");
  const auto again = read_hosted_file(hosted_file_json(file->first, file->second));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->second.location, "/b");
  EXPECT_EQ(again->second.generated_size, 7u);
  // Each control breaks one rule: no host, a foreign host, a host that merely ends in the letters
  // of slack.com, a path without its leading slash, no body at all, two sources for the body, a
  // status of 199, a chunked body that also declares a length, and a location with a line break.
  // The raw string leaves \r\n to the JSON parser, so the location really holds CR and LF, which
  // would end the header line early.
  for (const char* refused : {
           R"({"path":"/p","size":1})",
           R"({"host":"example.com","path":"/p","size":1})",
           R"({"host":"evilslack.com","path":"/p","size":1})",
           R"({"host":"slack.com","path":"p","size":1})",
           R"({"host":"slack.com","path":"/p"})",
           R"({"host":"slack.com","path":"/p","size":1,"body_base64":"YQ=="})",
           R"({"host":"slack.com","path":"/p","size":1,"status":199})",
           R"({"host":"slack.com","path":"/p","size":1,"chunked":true,"declare_length":9})",
           R"({"host":"slack.com","path":"/p","size":1,"location":"a\r\nb"})",
       }) {
    EXPECT_FALSE(read_hosted_file(nlohmann::json::parse(refused))) << refused;
  }
  // Subdomains match at any depth, but the known name has to come last:
  // "slack-files.com.evil.test" only begins with it.
  EXPECT_TRUE(file_host_serves("a.b.slack-files.com"));
  EXPECT_FALSE(file_host_serves("slack-files.com.evil.test"));
  // Drops the port and the upper case, which gives the form that HostedFileKey holds.
  EXPECT_EQ(file_host_of("Files.Slack.COM:8443"), "files.slack.com");
}

// The state folder belongs to the fixture while each testbed is a local of the test body, so the
// folder outlasts the first testbed and the second can start on it.
class FileHostServer : public ::testing::Test {
 protected:
  testing::HttpResult fetch(testing::InProcessTestbed& tb, const std::string& host, const std::string& path,
                            std::optional<std::string> trusted = std::nullopt) {
    const auto port = std::to_string(tb.server().files_port());
    return testing::http_call({.url = "https://" + host + ":" + port + path,
                               .trusted_certificate_pem = trusted.value_or(tb.server().file_host_identity().certificate_pem),
                               .resolve = {host + ":" + port + ":127.0.0.1"}});
  }
  // Demands a 200, so the control that the test expects to be refused is posted directly instead
  // of through here.
  static void put(testing::InProcessTestbed& tb, const nlohmann::json& control) {
    const auto answer = testing::post_json(tb.http_url("/_test/files/put"), control);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  testing::TempDir dir_;
};

TEST_F(FileHostServer, ServesByHostAndPathUnderItsOwnCertificateAndKeepsItsFilesAcrossARestart) {
  const auto state = dir_.path() / "state";
  // Declared outside the block so that the port can still be compared once the first testbed is
  // gone.
  std::uint16_t files_port = 0;
  {
    testing::InProcessTestbed tb(state);
    tb.run();
    put(tb, {{"host", "files.slack.com"}, {"path", "/f"}, {"body_base64", "aGVsbG8="}});
    // Uses the same path as the file before it, so only the host tells the two apart. With a size
    // and no bytes, the body is generated.
    put(tb, {{"host", "edge.slack-edge.com"}, {"path", "/f"}, {"size", 70'000}, {"headers", {{"Content-Type", "image/png"}}}});
    // The size of 0 has to be given even for a redirect, since a control with neither size nor
    // body_base64 is refused.
    put(tb, {{"host", "slack.com"}, {"path", "/go"}, {"status", 302}, {"location", "https://files.slack.com/f"}, {"size", 0}});
    EXPECT_EQ(testing::post_json(tb.http_url("/_test/files/put"), {{"host", "example.com"}, {"path", "/f"}, {"size", 1}}).status,
              400);

    EXPECT_EQ(fetch(tb, "files.slack.com", "/f").body, "hello");
    const auto generated = fetch(tb, "edge.slack-edge.com", "/f");
    ASSERT_EQ(generated.body.size(), 70'000u);
    // The expected bytes are computed from the index alone, so no 70,000-byte copy is needed. The
    // last index, 69,999, shows that the pattern holds to the end of the body.
    for (std::size_t i : {0u, 25u, 26u, 69'999u}) EXPECT_EQ(generated.body[i], generated_file_byte(i)) << i;
    const auto moved = fetch(tb, "slack.com", "/go");
    EXPECT_EQ(moved.status, 302);
    EXPECT_TRUE(std::ranges::any_of(moved.response_headers, [](const std::string& h) {
      return h.starts_with("Location: https://files.slack.com/f");
    }));
    EXPECT_EQ(fetch(tb, "files.slack.com", "/other").status, 404);
    EXPECT_EQ(fetch(tb, "slack-files.com", "/f").status, 404);  // the same path on another host
    // The testbed's own certificate does not name Slack's hosts, nor is it the host's.
    EXPECT_NE(fetch(tb, "files.slack.com", "/f", tb.server().tls_identity().certificate_pem).code, CURLE_OK);

    // since=1 skips the first fetch, "/f" on files.slack.com, so the list opens with the one to
    // edge.slack-edge.com. Five fetches were answered above, which leaves at least four; the bound
    // is open because the last one failed on its certificate.
    const auto log = testing::get(tb.http_url("/_test/files/requests?since=1")).json();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0]["host"], "edge.slack-edge.com");
    EXPECT_EQ(log[0]["path"], "/f");
    files_port = tb.server().files_port();
  }
  testing::InProcessTestbed restarted(state);
  restarted.run();
  // The second testbed is given nothing but the state folder, so the port has to come from there.
  EXPECT_EQ(restarted.server().files_port(), files_port);
  EXPECT_EQ(fetch(restarted, "files.slack.com", "/f").body, "hello");
  EXPECT_EQ(fetch(restarted, "edge.slack-edge.com", "/f").body.size(), 70'000u);
  // Deletes every hosted file at once; a path that was served a moment ago then gets the same 404
  // as one that was never put.
  EXPECT_EQ(testing::http_call({.method = "DELETE", .url = restarted.http_url("/_test/files")}).status, 200);
  EXPECT_EQ(fetch(restarted, "files.slack.com", "/f").status, 404);
}

}  // namespace
}  // namespace venlox::testbed
