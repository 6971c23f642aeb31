/*
 * Checks how join links are read from pasted text, from the command line and through the
 * parse_join_link command, and how the choice of server is undone. The payload helper builds the
 * part after `#`, so a damaged link can differ from a good one in a single respect. A parsed link
 * is compared by its summary: the server's URL, whether it carries an invite, and whether a
 * certificate is pinned.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <string>

#include "shell_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/commands/join_links.hpp"

using namespace venlox;
using namespace venlox::commands;
using namespace venlox::commands::testing;

namespace {

// version 1, flags, a 32-byte identity digest, then the optional pin and pass.
std::string payload(std::uint8_t flags, std::size_t pass_size = 0, std::size_t extra = 0) {
  // Each resize keeps the bytes already there and fills only the new ones. Two leading bytes and
  // the digest make 34, and a pin brings that to 66, so payload(3, 16) encodes 82 bytes.
  std::vector<std::uint8_t> bytes{1, flags};
  bytes.resize(34, 0x11);
  if (flags & 1) bytes.resize(66, 0x22);
  // Flag 2 announces a pass but adds no bytes itself. The caller gives the size, so flag and
  // length can be made to disagree.
  bytes.resize(bytes.size() + pass_size + extra, 0x33);
  return api::base64url_encode_unpadded(bytes);
}

}  // namespace

TEST(JoinLinks, ReadsBothFormsAndRefusesDamagedOnes) {
  struct Case {
    std::string text;
    std::string url;  // empty: refused with join_link_invalid
    bool invite = false, pinned = false;
  } cases[] = {
      {"venlox://join/chat.example.org#" + payload(0), "https://chat.example.org"},
      {"  VENLOX://JOIN/Chat.Example.org:8443/#" + payload(3, 16) + "\t", "https://chat.example.org:8443", true, true},
      {"https://chat.example.org/join/#" + payload(2, 64), "https://chat.example.org", true, false},
      {"http://127.0.0.1:4000/join#" + payload(0), "http://127.0.0.1:4000"},
      {"venlox://join/chat.example.org#" + payload(2, 15), ""},  // pass too short
      {"venlox://join/chat.example.org#" + payload(0, 0, 1), ""},  // bytes after the digest
      {"venlox://join/chat.example.org#" + payload(4), ""},        // unknown flag
      {"venlox://join/chat.example.org#" + payload(0) + "=", ""},  // padding
      {"venlox://join/chat.example.org", ""},                      // no payload
      {"venlox://join/user@chat.example.org#" + payload(0), ""},
      {"http://chat.example.org/join#" + payload(0), ""},  // plain http off loopback
      {"https://chat.example.org/joinx#" + payload(0), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_join_link_text(c.text);
    if (c.url.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      // Finding the prefix at position 0 checks the error code and leaves the wording after it
      // free.
      EXPECT_EQ(core::core_error_to_string(parsed.error()).rfind("core_error:join_link_invalid: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    const JoinLinkInfo info = join_link_info(*parsed);
    EXPECT_EQ(info.url, c.url) << c.text;
    EXPECT_EQ(info.invite, c.invite) << c.text;
    EXPECT_EQ(info.cert_pinned, c.pinned) << c.text;
  }
}

TEST(JoinLinks, TheCommandLineTakesTheFirstAppLinkOnly) {
  // Two good links with different hosts, so the result shows which one was taken.
  const std::string first = "venlox://join/a.example.org#" + payload(0);
  const std::string second = "venlox://join/b.example.org#" + payload(0);
  // The https form, damaged app links and other options are passed over.
  auto taken = first_join_link({"--verbose", "https://a.example.org/join#" + payload(0),
                                "venlox://join/a.example.org#broken", "  " + first + " ", second});
  ASSERT_TRUE(taken);
  // Equal to the link without the blanks put around it in the argument list.
  EXPECT_EQ(taken->link, first);
  EXPECT_EQ(taken->info.url, "https://a.example.org");
  EXPECT_FALSE(first_join_link({"--verbose", "venlox://join/x#bad"}));
}

TEST(JoinLinks, ParseCommandAnswersTheSummaryOrTheCodedError) {
  ShellFixture f;
  const Answer ok = f.call("parse_join_link", {{"link", "https://chat.example.org/join#" + payload(1)}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(ok.value.dump(), R"({"url":"https://chat.example.org","invite":false,"cert_pinned":true})");
  EXPECT_TRUE(f.call("parse_join_link", {{"link", "nonsense"}}).error().starts_with("core_error:join_link_invalid: "));
}

TEST(JoinLinks, GoingBackToTheDefaultServerRemovesTheChoice) {
  const auto data = std::filesystem::path(::testing::TempDir()) / "cloud-data";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  ::setenv("VENLOX_DATA_DIR", data.c_str(), 1);
  ShellFixture f;  // the session takes its data directory from the environment
  { std::ofstream(data / "server.json") << "{}"; }
  // server.json is written before this call, so that its absence afterwards shows a removal.
  const Answer a = f.call("use_venlox_cloud");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"kind":"cloud","url":null,"name":null,"restart_required":false})");
  EXPECT_FALSE(std::filesystem::exists(data / "server.json"));
  ::unsetenv("VENLOX_DATA_DIR");
}
