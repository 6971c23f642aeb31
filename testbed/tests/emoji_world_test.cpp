// The testbed's emoji collection over HTTP: which stored pictures a collection hands out
// (unused records, and pictures no record names once no upload can still be on its way to
// registering them), and the deletes each collecting user may then presign.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/core/ds/emoji_calls.hpp"
#include "venlox/testbed/object_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

std::string hash_of(char c) { return std::string(64, c); }

// Group g1 with ada its admin and bob a member; the object store's port is known, so deletes
// can be presigned.
class emoji_collection_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_.emplace(state_dir());
    testbed_->run();
    ASSERT_TRUE(keep_store_port(state_dir(), 4443));
    json users = json::array(), devices = json::array(), members = json::array();
    for (const SigningDevice* d : {&ada_, &bob_}) {
      users.push_back({{"id", d->user_id}, {"username", d->user_id.substr(2)}});
      devices.push_back(d->seed_record());
      members.push_back({{"user_id", d->user_id},
                         {"role", d == &ada_ ? "admin" : "member"},
                         {"joined_at", "2026-01-01T00:00:00Z"}});
    }
    const json seed = {
        {"users", users},
        {"devices", devices},
        {"groups",
         {{{"group", {{"id", "g1"}, {"name", "Crew"}, {"owner_id", "u-ada"}, {"created_at", "2026-01-01T00:00:00Z"}}},
           {"members", members}}}}};
    const auto seeded = post_json(testbed_->http_url("/_test/ds/seed"), seed);
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  HttpResult signed_post(const SigningDevice& device, std::string_view path, const json& body) {
    // A fresh timestamp for every call, so no two calls sign the same text.
    return http_call(device.call(testbed_->http_url(""), path, body, unix_now() + calls_++));
  }
  // A picture in the store, written `age` ago.
  void store_picture(const std::string& key, std::chrono::seconds age) {
    const auto file = object_file(state_dir(), kStoreBucket, key);
    ASSERT_TRUE(file);
    std::filesystem::create_directories(file->parent_path());
    std::ofstream(*file, std::ios::binary) << "GIF89a picture";
    std::filesystem::last_write_time(*file, std::filesystem::file_time_type::clock::now() - age);
  }
  HttpResult create(const std::string& shortcode, const std::string& hash) {
    return signed_post(ada_, core::kEmojiCreatePath,
                       {{"group_id", "g1"},
                        {"shortcode", shortcode},
                        {"content_hash", hash},
                        {"content_type", "image/gif"},
                        {"size_bytes", 14},
                        {"animated", true},
                        {"created_by", ada_.user_id}});
  }
  HttpResult remove(const std::string& shortcode) {
    return signed_post(ada_, core::kEmojiRemovePath,
                       {{"group_id", "g1"}, {"shortcode", shortcode}, {"actor_id", ada_.user_id}});
  }
  std::vector<std::string> collect(const SigningDevice& device) {
    const auto answer = signed_post(device, core::kEmojiGcPath, json::object());
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = answer.json();
    EXPECT_EQ(body.value("collected", -1), static_cast<int>(body.value("r2_keys", json::array()).size()));
    return body.value("r2_keys", std::vector<std::string>{});
  }
  long presign_delete(const SigningDevice& device, const std::string& key) {
    return signed_post(device, "/v1/r2/presign",
                       {{"operation", "delete"},
                        {"key", key},
                        {"content_type", nullptr},
                        {"content_length", nullptr},
                        {"user_id", device.user_id}})
        .status;
  }

  TempDir dir_;
  std::optional<InProcessTestbed> testbed_;
  SigningDevice ada_{.user_id = "u-ada", .device_id = "d-ada"};
  SigningDevice bob_{.user_id = "u-bob", .device_id = "d-bob"};
  std::int64_t calls_ = 0;
};

constexpr std::chrono::seconds kOld{1'000};  // past a presigned upload's 900 s
constexpr std::chrono::seconds kFresh{10};

TEST_F(emoji_collection_routes, pictures_no_record_names_are_collected_once_no_upload_can_still_register_them) {
  const std::string used = "emoji/" + hash_of('a') + ".gif";
  const std::string refused = "emoji/" + hash_of('b') + ".gif";   // its create found the shortcode taken
  const std::string unsent = "emoji/" + hash_of('c') + ".webp";  // its create never came
  const std::string uploading = "emoji/" + hash_of('d') + ".gif";  // stored moments ago
  for (const auto& key : {used, refused, unsent}) store_picture(key, kOld);
  store_picture(uploading, kFresh);
  ASSERT_EQ(create("party", hash_of('a')).status, 200);
  ASSERT_EQ(create("party", hash_of('b')).status, 409);

  EXPECT_EQ(collect(bob_), (std::vector<std::string>{refused, unsent}));
  // Handed out to bob and not yet deleted: no second collection hands them out again.
  EXPECT_EQ(collect(ada_), std::vector<std::string>{});
  EXPECT_EQ(presign_delete(ada_, refused), 403);
  EXPECT_EQ(presign_delete(bob_, refused), 200);
  EXPECT_EQ(presign_delete(bob_, uploading), 403);
  // bob's delete was presigned but the picture is still stored: a later collection takes it again.
  EXPECT_EQ(collect(ada_), std::vector<std::string>{refused});
  EXPECT_EQ(presign_delete(ada_, refused), 200);
}

TEST_F(emoji_collection_routes, a_second_collection_adds_to_the_keys_its_user_may_delete) {
  const std::string first = "emoji/" + hash_of('e') + ".gif";
  const std::string second = "emoji/" + hash_of('f') + ".gif";
  store_picture(first, kFresh);
  store_picture(second, kFresh);
  ASSERT_EQ(create("wave", hash_of('e')).status, 200);
  ASSERT_EQ(create("tada", hash_of('f')).status, 200);

  ASSERT_EQ(remove("wave").status, 204);
  EXPECT_EQ(collect(bob_), std::vector<std::string>{first});
  ASSERT_EQ(remove("tada").status, 204);
  EXPECT_EQ(collect(bob_), std::vector<std::string>{second});
  // The first collection's delete still goes through after the second collection.
  EXPECT_EQ(presign_delete(bob_, first), 200);
  EXPECT_EQ(presign_delete(bob_, second), 200);
  // Each key is good for one presigned delete.
  EXPECT_EQ(presign_delete(bob_, first), 403);
}

// A collected picture that a new emoji registers again before the collector's delete is
// presigned belongs to that emoji now: the delete is refused, and the picture stays.
TEST_F(emoji_collection_routes, a_picture_registered_again_after_its_collection_is_no_longer_deleted) {
  const std::string key = "emoji/" + hash_of('9') + ".gif";
  store_picture(key, kFresh);
  ASSERT_EQ(create("wave", hash_of('9')).status, 200);
  ASSERT_EQ(remove("wave").status, 204);
  EXPECT_EQ(collect(bob_), std::vector<std::string>{key});
  const auto again = create("hello", hash_of('9'));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(presign_delete(bob_, key), 403);
  // Named by a record again, the picture is not collected either.
  EXPECT_EQ(collect(ada_), std::vector<std::string>{});
}

}  // namespace
}  // namespace venlox::testbed
