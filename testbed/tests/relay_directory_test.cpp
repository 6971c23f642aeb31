// The stand-in for the relay directory host: what it signs, on whose clock, what the
// controls change and spoil, and that a restart publishes the same key and documents.
#include <gtest/gtest.h>

#include <optional>

#include "testbed_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/relay/envelope.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// Each test runs an in-process testbed, shapes what it publishes through the /_test controls, and
// fetches the documents as a client would. A payload is looked at only after its envelope verifies
// with a given key, so a document that reads back is also proof of who signed it. The state folder
// outlives the testbed, which lets start() serve as a restart in the middle of a test.
class RelayDirectory : public ::testing::Test {
 protected:
  // Ends the running testbed, if there is one, before another opens the same state folder.
  void start() {
    testbed_.reset();
    testbed_.emplace(dir_.path() / "state");
    testbed_->run();
  }
  void SetUp() override { start(); }
  std::string url(std::string_view path) { return testbed_->http_url(path); }
  // Asked of the running server on each call, so it follows a change of key or a restart; a test
  // that needs the earlier key has to keep its own copy.
  std::string key() { return testbed_->server().startup_record()["relay_directory_key"].get<std::string>(); }

  // The payload of a published document, verified with `key_text`; none when it fails.
  std::optional<json> payload(std::string_view path, const std::string& key_text) {
    // A spoiled document is still served with status 200; only the verification below tells it
    // apart.
    const auto answer = get(url(path));
    EXPECT_EQ(answer.status, 200) << path;
    auto bytes = relay::verify_envelope(answer.body, key_text);
    if (!bytes) return std::nullopt;
    return json::parse(std::string(bytes->begin(), bytes->end()));
  }

  TempDir dir_;
  std::optional<InProcessTestbed> testbed_;
};

TEST_F(RelayDirectory, TheDefaultDocumentsAnchorAListAndAreSignedOnTheTestbedClock) {
  const std::string k = key();
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.find("+mldsa44:"), std::string::npos);
  const auto directory = payload("/relay/directory.json", k);
  ASSERT_TRUE(directory);
  EXPECT_EQ((*directory)["type"], "venlox-relay-directory");
  // The directory names the sequence number of the list it goes with, and the list fetched below
  // carries the same 1.
  EXPECT_EQ((*directory)["revocation"]["seq"], 1);
  EXPECT_EQ((*directory)["expires_at"].get<std::int64_t>() - (*directory)["issued_at"].get<std::int64_t>(), 3600);
  const auto list = payload("/relay/revocations.json", k);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["type"], "venlox-relay-revocations");
  EXPECT_EQ((*list)["seq"], 1);
  EXPECT_TRUE((*list)["revoked"].empty());

  // Times follow the testbed's clock, not the machine's.
  const std::int64_t before = (*list)["issued_at"].get<std::int64_t>();
  ASSERT_EQ(post_json(url("/_test/clock"), {{"offset_secs", 7200}}).status, 200);
  const auto later = payload("/relay/revocations.json", k);
  ASSERT_TRUE(later);
  // At least, not exactly: real seconds may pass between the two fetches, so the difference can be
  // 7201. No list was posted in between, so the new time comes from the clock alone.
  EXPECT_GE((*later)["issued_at"].get<std::int64_t>() - before, 7200);
}

TEST_F(RelayDirectory, ShapedDocumentsAreSignedHybridWhenAskedAndSurviveARestart) {
  const json relays = json::array({{{"addr", "198.18.0.1:4433"}, {"cert_b64", "AAEC"}}});
  // The anchor's number and the list's own are set by separate controls, so the test gives both as
  // 4 to make them agree.
  const auto set = post_json(url("/_test/relay-directory"), {{"relays", relays},
                                                             {"peers", json::array()},
                                                             {"ttl_secs", 600},
                                                             {"anchor", {{"seq", 4}, {"path", "revocations.json"}}},
                                                             {"hybrid", true}});
  ASSERT_EQ(set.status, 200) << set.body;
  const std::string hybrid_key = json::parse(set.body)["relay_directory_key"];
  EXPECT_NE(hybrid_key.find("+mldsa44:"), std::string::npos);
  const json revoked = json::array({{{"cert_sha256_b64", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}}});
  ASSERT_EQ(post_json(url("/_test/relay-revocations"), {{"seq", 4}, {"ttl_secs", 60}, {"revoked", revoked}}).status, 200);

  // Round 0 reads from the testbed that took the controls, round 1 from one started again on its
  // folder. Both verify with the key kept from the control's answer, so a key made anew at the
  // restart would fail here.
  for (int round = 0; round < 2; ++round) {
    const auto directory = payload("/relay/directory.json", hybrid_key);
    ASSERT_TRUE(directory) << "round " << round;
    EXPECT_EQ((*directory)["relays"], relays);
    EXPECT_EQ((*directory)["revocation"]["seq"], 4);
    EXPECT_EQ((*directory)["expires_at"].get<std::int64_t>() - (*directory)["issued_at"].get<std::int64_t>(), 600);
    const auto list = payload("/relay/revocations.json", hybrid_key);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["seq"], 4);
    EXPECT_EQ((*list)["revoked"], revoked);
    // The start-up line names the key as the documents are now signed.
    EXPECT_EQ(key(), hybrid_key);
    start();  // the same state folder
  }
}

TEST_F(RelayDirectory, ATamperControlSpoilsExactlyThatManyAnswers) {
  const std::string k = key();
  struct Case {
    const char* kind;
  };
  for (const Case c : {Case{"signature"}, Case{"payload"}}) {
    // The count is shared by both documents: the directory uses up one, the list the other, and
    // the third fetch verifies again. Nothing is left over when the next kind begins.
    ASSERT_EQ(post_json(url("/_test/relay-directory/tamper"), {{c.kind, true}, {"times", 2}}).status, 200);
    EXPECT_FALSE(payload("/relay/directory.json", k)) << c.kind;
    EXPECT_FALSE(payload("/relay/revocations.json", k)) << c.kind;
    EXPECT_TRUE(payload("/relay/directory.json", k)) << c.kind;
  }
}

TEST_F(RelayDirectory, ControlsRefuseMalformedShapes) {
  const json good_relays = json::array();
  struct Case {
    const char* name;
    std::string path;
    json body;
  };
  // The last row asks for two kinds of damage at once, which is refused although each is accepted
  // alone.
  const std::vector<Case> cases = {
      {"relays not a list", "/_test/relay-directory",
       {{"relays", 3}, {"ttl_secs", 60}, {"anchor", nullptr}, {"hybrid", false}}},
      {"relay without cert", "/_test/relay-directory",
       {{"relays", json::array({{{"addr", "198.18.0.1:1"}}})}, {"ttl_secs", 60}, {"anchor", nullptr}, {"hybrid", false}}},
      {"zero ttl", "/_test/relay-directory", {{"relays", good_relays}, {"ttl_secs", 0}, {"anchor", nullptr}, {"hybrid", false}}},
      {"anchor without seq", "/_test/relay-directory",
       {{"relays", good_relays}, {"ttl_secs", 60}, {"anchor", json::object()}, {"hybrid", false}}},
      {"list seq negative", "/_test/relay-revocations", {{"seq", -1}, {"ttl_secs", 60}, {"revoked", json::array()}}},
      {"tamper of both", "/_test/relay-directory/tamper", {{"signature", true}, {"payload", true}, {"times", 1}}},
  };
  // Not fatal, so one shape wrongly accepted does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(post_json(url(c.path), c.body).status, 400) << c.name;
  // A refused shape changed nothing: the default directory still anchors list 1.
  const auto directory = payload("/relay/directory.json", key());
  ASSERT_TRUE(directory);
  EXPECT_EQ((*directory)["revocation"]["seq"], 1);
}

}  // namespace
}  // namespace venlox::testbed
