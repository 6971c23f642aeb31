// Uploads registered without a message that nothing names are collected once their grace
// ran out by the testbed's clock: the object leaves the store and a claim no longer finds it,
// while one a message names stays; the registration times outlive a restart, and a
// registration starts the grace again.
#include <fstream>

#include <gtest/gtest.h>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/server.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

constexpr std::string_view kNamedMessage = "01HZY3K8Q4W5E6R7T8Y9ZNAMED";

class unnamed_object_collection : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A testbed on the same state folder, the one before stopped first; the message that names
  // objects is put into its log before it serves.
  void start() {
    testbed_.reset();
    testbed_.emplace(dir_.path() / "state");
    auto& logs = testbed_->server().state().ds.envelope_logs;
    if (!logs.contains("c1")) {
      logs["c1"].conversation_id = "c1";
      logs["c1"].envelopes.push_back(DsEnvelope{.id = std::string(kNamedMessage), .conversation_id = "c1", .kind = "message"});
    }
    testbed_->run();
    const auto seeded = post_json(testbed_->http_url("/_test/ds/seed"),
                                  {{"users", json::array({{{"id", ada_.user_id}, {"username", "ada"}}})},
                                   {"devices", json::array({ada_.seed_record()})}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  HttpResult signed_post(std::string_view path, const json& body) {
    // Signed at the testbed's time, which a test may have moved.
    return http_call(ada_.call(testbed_->http_url(""), path, body, unix_now() + offset_));
  }
  std::filesystem::path object_path(const std::string& hash) {
    return *object_file(dir_.path() / "state", kStoreBucket, "media/" + hash + ".enc");
  }
  // The object in the store and registered by its uploader, no message given.
  void upload(const std::string& hash) {
    const auto path = object_path(hash);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "sealed bytes";
    const auto registered = register_upload(hash);
    ASSERT_EQ(registered.status, 204) << registered.body;
  }
  HttpResult register_upload(const std::string& hash) {
    return signed_post(core::kAttachmentRegisterPath, {{"content_hash", hash}, {"r2_key", "media/" + hash + ".enc"}});
  }
  std::string claim(const std::string& hash) {
    const auto answer = signed_post(core::kAttachmentClaimPath, {{"content_hash", hash}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false).value("status", "");
  }
  void move_clock(std::int64_t secs) {
    const auto moved = post_json(testbed_->http_url("/_test/clock"), {{"offset_secs", secs}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    offset_ = secs;
  }
  void set_grace(std::int64_t secs) {
    const auto set = post_json(testbed_->http_url("/_test/ds/unnamed-object-grace"), {{"secs", secs}});
    ASSERT_EQ(set.status, 200) << set.body;
  }

  TempDir dir_;
  SigningDevice ada_{"u-ada", "d-ada"};
  std::optional<InProcessTestbed> testbed_;
  std::int64_t offset_ = 0;
};

const std::string kUnnamed = "v2-" + std::string(64, 'a');
const std::string kNamed = "v2-" + std::string(64, 'b');

TEST_F(unnamed_object_collection, AnUnnamedUploadGoesAfterTheGraceAndANamedOneStays) {
  upload(kUnnamed);
  upload(kNamed);
  const auto named = signed_post(core::kAttachmentRegisterPath, {{"content_hash", kNamed},
                                                                 {"r2_key", "media/" + kNamed + ".enc"},
                                                                 {"message_id", kNamedMessage}});
  ASSERT_EQ(named.status, 204) << named.body;

  move_clock(86'400 - 120);
  EXPECT_EQ(claim(kUnnamed), "stored") << "within its grace";
  EXPECT_TRUE(std::filesystem::exists(object_path(kUnnamed)));

  move_clock(86'400 + 60);
  EXPECT_EQ(claim(kUnnamed), "upload") << "collected: the service asks for it again";
  EXPECT_FALSE(std::filesystem::exists(object_path(kUnnamed)));
  EXPECT_EQ(claim(kNamed), "stored");
  EXPECT_TRUE(std::filesystem::exists(object_path(kNamed)));
  const auto world = json::parse(get(testbed_->http_url("/_test/ds/world")).body);
  EXPECT_EQ(world["writes"]["collected_objects"], json::array({{{"content_hash", kUnnamed}}}));

  // Stored and registered again, it is readable again and has a fresh grace.
  upload(kUnnamed);
  EXPECT_EQ(claim(kUnnamed), "stored");
}

TEST_F(unnamed_object_collection, TheGraceCountsFromTheLastRegistrationAndOutlivesARestart) {
  set_grace(600);
  upload(kUnnamed);
  move_clock(500);
  ASSERT_EQ(register_upload(kUnnamed).status, 204) << "a retry registers the same object again";
  start();
  move_clock(1'000);
  EXPECT_EQ(claim(kUnnamed), "stored") << "600 s from the second registration have not passed";
  move_clock(1'200);
  EXPECT_EQ(claim(kUnnamed), "upload");
  EXPECT_FALSE(std::filesystem::exists(object_path(kUnnamed)));
  EXPECT_EQ(register_upload(kUnnamed).status, 400) << "a registration of a collected object is refused";
}

TEST_F(unnamed_object_collection, TheGraceControlTakesOnlyACountOfSeconds) {
  for (const json& body : {json{{"secs", -1}}, json{{"secs", "60"}}, json::object()}) {
    EXPECT_EQ(post_json(testbed_->http_url("/_test/ds/unnamed-object-grace"), body).status, 400) << body.dump();
  }
}

}  // namespace
}  // namespace venlox::testbed
