// The testbed's vault: saves by id that keep the first created_at and take the service's
// clock when they change the entry, reads and deletes that only the owner makes, the
// collection of a file the vault hands back only once nothing names it, and the entries a
// restart keeps.
#include <gtest/gtest.h>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/core/ds/vault_calls.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// Compares whole entries after the round trip, so a field that the writer or the reader leaves out
// makes the test fail.
TEST(vault_testbed, ARestartKeepsTheEntries) {
  DsWorld world;
  world.vault_entries["u1"] = {DsVaultEntry{.stored = {.id = "e1", .nonce = "n", .blob = "b", .created_at = "c",
                                                       .updated_at = "u"},
                                            .attachment_hashes = {"h1", "h2"}}};
  // Goes through text and not just through the JSON value, as a stored world does.
  auto reread = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->vault_entries, world.vault_entries);
}

// Starts a testbed for each test and seeds it with two users, one device each. The helpers send
// signed requests as one of them, so a test can let one user name the other's data.
class vault_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state folder lies in dir_, which is declared before testbed_ and therefore outlives the
    // server.
    testbed_.emplace(dir_.path() / "state");
    testbed_->run();
    json users = json::array();
    json devices = json::array();
    for (const SigningDevice* d : {&ada_, &bob_}) {
      // Drops the "u-" in front, so "u-ada" gets the username "ada"; the ids given to the devices
      // below must keep that two-character prefix.
      users.push_back({{"id", d->user_id}, {"username", d->user_id.substr(2)}});
      devices.push_back(d->seed_record());
    }
    const auto seeded = post_json(testbed_->http_url("/_test/ds/seed"), {{"users", users}, {"devices", devices}});
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against an
    // unseeded testbed.
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  // Signs with the current time at each call, so a request is never reused with an old timestamp.
  HttpResult signed_post(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(testbed_->http_url(""), path, body, unix_now()));
  }
  // The owner defaults to the device's own user. Passing another user_id keeps this device's
  // signature but claims someone else's vault, which is how the refusals are provoked.
  HttpResult save(const SigningDevice& device, const std::string& id, const std::string& created_at,
                  json hashes = json::array(), std::optional<std::string> user_id = std::nullopt,
                  std::string blob = "AAAAAAAAAAAAAAAAAAAAAAAA") {
    return signed_post(device, core::kVaultSavePath,
                       {{"id", id},
                        {"user_id", user_id.value_or(device.user_id)},
                        {"nonce", "AAAAAAAAAAAAAAAA"},
                        {"blob", blob},
                        {"created_at", created_at},
                        {"attachment_hashes", hashes}});
  }
  // Returns the entries of the device's own user; a refused read is recorded as a failure, so
  // tests that expect a refusal call signed_post directly.
  json read(const SigningDevice& device) {
    const auto answer = signed_post(device, core::kVaultReadPath, {{"user_id", device.user_id}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body)["messages"];
  }
  // Reads the running count of collected files from the testbed's own record, because the delete
  // route answers 204 whether or not it collected anything.
  std::size_t collected() {
    const auto world = json::parse(get(testbed_->http_url("/_test/ds/world")).body);
    return world["writes"]["collected_objects"].size();
  }

  TempDir dir_;
  SigningDevice ada_{"u-ada", "d-ada"};
  SigningDevice bob_{"u-bob", "d-bob"};
  std::optional<InProcessTestbed> testbed_;
};

TEST_F(vault_routes, SavesUpsertByIdAndOnlyTheOwnerReadsOrWrites) {
  ASSERT_EQ(save(ada_, "e1", "2026-01-01T00:00:00Z").status, 204);
  // The same id with a later created_at must update the entry in place: one entry remains and it
  // still shows the 2026 time.
  ASSERT_EQ(save(ada_, "e1", "2030-01-01T00:00:00Z", {"h1"}).status, 204);
  auto listed = read(ada_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_FALSE(listed[0]["updated_at"].get<std::string>().empty());
  EXPECT_TRUE(read(bob_).empty());

  // The signature is valid but belongs to another user than the one named in the body, so the
  // answer is 403 and not an authentication error.
  EXPECT_EQ(save(bob_, "e2", "t", json::array(), "u-ada").status, 403);
  const auto foreign_read = signed_post(bob_, core::kVaultReadPath, {{"user_id", "u-ada"}});
  EXPECT_EQ(foreign_read.status, 403);
  const auto foreign_delete = signed_post(bob_, core::kVaultDeletePath, {{"id", "e1"}, {"user_id", "u-ada"}});
  EXPECT_EQ(foreign_delete.status, 403);
  // The nonce has 4 characters where the save helper sends 16, and the other fields are well
  // formed, so the nonce alone causes the 400.
  const auto bad_nonce = signed_post(ada_, core::kVaultSavePath,
                                     {{"id", "e3"}, {"user_id", "u-ada"}, {"nonce", "AAAA"}, {"blob", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                                      {"created_at", "t"}, {"attachment_hashes", json::array()}});
  EXPECT_EQ(bad_nonce.status, 400);
  // Neither the foreign requests nor the malformed save may have added or removed an entry.
  EXPECT_EQ(read(ada_).size(), 1u);

  EXPECT_EQ(signed_post(ada_, core::kVaultDeletePath, {{"id", "e1"}, {"user_id", "u-ada"}}).status, 204);
  // Deleting an id that does not exist also answers 204, so a client may repeat a delete whose
  // answer it lost.
  EXPECT_EQ(signed_post(ada_, core::kVaultDeletePath, {{"id", "unknown"}, {"user_id", "u-ada"}}).status, 204);
  EXPECT_TRUE(read(ada_).empty());
}

// An entry shows as edited when its two times differ, so only a save that changes it may move
// updated_at: not the first save, and not a resend of the same sealed entry.
TEST_F(vault_routes, OnlyASaveThatChangesTheEntryMovesItsUpdateTime) {
  const std::string made = "2026-01-01T00:00:00Z";
  ASSERT_EQ(save(ada_, "e1", made).status, 204);
  // On the first save updated_at is copied from the client's created_at, not taken from the
  // service's clock.
  EXPECT_EQ(read(ada_)[0]["updated_at"], made) << "a first save is not an edit";
  ASSERT_EQ(save(ada_, "e1", made).status, 204);
  EXPECT_EQ(read(ada_)[0]["updated_at"], made) << "a resend of the same entry is not an edit";
  // Only the blob differs from the saves before; the nullopt keeps the device's own user as owner.
  ASSERT_EQ(save(ada_, "e1", made, json::array(), std::nullopt, "BBBBBBBBBBBBBBBBBBBBBBBB").status, 204);
  const auto changed = read(ada_)[0];
  EXPECT_EQ(changed["created_at"], made);
  // The service's clock is not fixed in this test, so the check is only that the time moved away
  // from the created one.
  EXPECT_NE(changed["updated_at"], made) << "a changed entry takes the service's clock";
  EXPECT_EQ(changed["blob"], "BBBBBBBBBBBBBBBBBBBBBBBB");
}

// The same hash is named by entries of two users. Each hand-back is judged by the entries that
// exist at that moment, so the request is sent again after each delete, and the file is collected
// only on the third try.
TEST_F(vault_routes, AFileHandedBackIsCollectedOnlyWhenNoEntryNamesIt) {
  ASSERT_EQ(save(ada_, "e1", "t", {"h1"}).status, 204);
  ASSERT_EQ(save(bob_, "e9", "t", {"h1"}).status, 204);
  // The null message_id says that the file is handed back without belonging to a message.
  const json hand_back = {{"content_hash", "h1"}, {"message_id", nullptr}};
  EXPECT_EQ(signed_post(ada_, "/v1/attachments/delete", hand_back).status, 204);
  EXPECT_EQ(collected(), 0u) << "two entries name it";
  ASSERT_EQ(signed_post(ada_, core::kVaultDeletePath, {{"id", "e1"}, {"user_id", "u-ada"}}).status, 204);
  EXPECT_EQ(signed_post(ada_, "/v1/attachments/delete", hand_back).status, 204);
  EXPECT_EQ(collected(), 0u) << "another user's entry still names it";
  ASSERT_EQ(signed_post(bob_, core::kVaultDeletePath, {{"id", "e9"}, {"user_id", "u-bob"}}).status, 204);
  // This time the other user hands the file back; with both entries gone, nothing names the hash
  // any more.
  EXPECT_EQ(signed_post(bob_, "/v1/attachments/delete", hand_back).status, 204);
  EXPECT_EQ(collected(), 1u);
}

}  // namespace
}  // namespace venlox::testbed
