// This device's key-package stock against the in-process testbed: identity initialisation
// rotates it when owed and leaves it alone otherwise, claims empty the stock down to the
// last-resort package, the welcome poll tops it up, and a rotation that outlived its unlock
// publishes nothing.
#include <algorithm>
#include <set>

#include "venlox/core/db/local_database.hpp"
#include "venlox/engine/account/identity_init.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "../support/welcome_member_fixture.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMlsDevice;
using testing::kMlsUser;

// Follows one device's key packages from rotation through claims to the top-up, looking at both
// ends: the testbed's stock and request bodies on one side, the local bundle rows and the rotation
// marker on the other. Rotation is started directly or through initialize_identity, and claims
// come from the other member. The marker must be recorded before a run that is meant to find a
// rotation owed. The last two tests need no testbed and give hand-built answers to the functions
// that decide whether and how much to publish.
class KeyPackageStock : public testing::WelcomeMemberTest {
 protected:
  // Returns a copy, so a stock read earlier can be compared with the state after later claims. A
  // device with no entry gives an empty stock instead of a failure.
  testbed::DsKeyPackageStock stock() {
    testbed::DsKeyPackageStock out;
    on_world([&](testbed::DsWorld& world) {
      auto found = world.key_packages.find(testbed::key_package_stock_key(kMlsUser, kMlsDevice));
      if (found != world.key_packages.end()) out = found->second;
    });
    return out;
  }
  bool rotation_owed() { return is_key_package_rotation_owed(&*state().db()->connection); }
  std::int64_t bundle_rows() {
    // A count gives one row even when nothing matches, so the inner optional is filled whenever
    // the query itself succeeds.
    return **state().db()->connection->query_optional_integer(
        "SELECT count(*) FROM mls_kv WHERE typeof(scope) = 'blob' AND key LIKE 'KeyPackage%'");
  }
};

TEST_F(KeyPackageStock, IdentityInitialisationRotatesWhenOwedAndPostsNothingOnceSettled) {
  core::db::record_key_package_rotation_owed(*state().db()->connection);
  ASSERT_TRUE(rotation_owed());

  auto reply = run(initialize_identity(handle(), kMlsUser, WelcomePollContext{}));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->dump(), R"({"user_id":"u1","public_key":"","is_new":false})");
  const auto published = stock();
  ASSERT_EQ(published.unclaimed.size(), 5u);
  ASSERT_EQ(published.last_resort.size(), 1u);
  // 82 is 0x0052 in decimal, the suite that the claims below ask for.
  for (const auto& p : published.unclaimed) EXPECT_EQ(p.ciphersuite, 82);
  EXPECT_EQ(published.last_resort[0].ciphersuite, 82);
  EXPECT_FALSE(rotation_owed());
  // Each published package leaves one local row, 5 single-use and 1 last-resort. The private keys
  // have to stay on the device, or a welcome made for a package could not be opened.
  EXPECT_EQ(bundle_rows(), 6);
  ASSERT_EQ(bodies_sent_to(core::kReplenishKeyPackagesPath).size(), 1u);
  // The body as sent: six entries, only the last one marked, no "last_resort" key elsewhere.
  auto body = nlohmann::json::parse(bodies_sent_to(core::kReplenishKeyPackagesPath)[0]);
  ASSERT_EQ(body["packages"].size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(body["packages"][i].contains("last_resort")) << i;
  EXPECT_EQ(body["packages"][5]["last_resort"], true);

  // A later run with nothing owed publishes nothing, and its welcome poll asks for nothing.
  ASSERT_TRUE(run(initialize_identity(handle(), kMlsUser, WelcomePollContext{})));
  // Background tasks must finish before the requests are counted, or a late publication would slip
  // past the checks below. The two welcome fetches are one for each identity run.
  state().wait_for_tasks(std::chrono::seconds(10));
  EXPECT_EQ(bodies_sent_to(core::kReplenishKeyPackagesPath).size(), 1u);
  EXPECT_TRUE(bodies_sent_to(core::kPublishKeyPackagesPath).empty());
  EXPECT_EQ(bodies_sent_to(core::kFetchWelcomesPath).size(), 2u);
}

TEST_F(KeyPackageStock, WithoutADeviceIdNothingIsAsked) {
  run(state().ds().device_id.set(std::nullopt));
  auto reply = run(initialize_identity(handle(), kMlsUser, WelcomePollContext{}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "device_id not set \u2014 login incomplete");
  // The missing id is noticed before the rotation and the poll, so neither path sees a request.
  EXPECT_TRUE(bodies_sent_to(core::kReplenishKeyPackagesPath).empty());
  EXPECT_TRUE(bodies_sent_to(core::kFetchWelcomesPath).empty());
}

TEST_F(KeyPackageStock, ClaimsTakeTheStockThenTheLastResortPackageAndThePollTopsUp) {
  // No generation is passed, so this rotation is not tied to a particular unlock.
  ASSERT_TRUE(run(rotate_key_packages(handle(), kMlsUser, kMlsDevice, std::nullopt)));
  const std::string last_resort_ref = stock().last_resort.at(0).ref_hash;

  std::set<std::string> claimed;
  for (int i = 0; i < 5; ++i) {
    auto package = claim_from_u1();
    ASSERT_TRUE(package);
    claimed.insert(api::hex_encode(*grovekit::key_package_reference(*package)));
  }
  // The set folds equal references together, so a size of 5 after five claims proves that each
  // claim took a different package.
  EXPECT_EQ(claimed.size(), 5u);
  EXPECT_FALSE(claimed.contains(last_resort_ref));
  for (int i = 0; i < 2; ++i) {
    auto package = claim_from_u1();
    ASSERT_TRUE(package);
    // The last-resort package is handed out without being used up, so both claims get the same
    // reference and the device can still be added to groups.
    EXPECT_EQ(api::hex_encode(*grovekit::key_package_reference(*package)), last_resort_ref);
  }
  // A device without packages in the suite: none, not an error.
  auto none = run(core::ds_claim_key_package(member_handle(), kMlsUser, "no-such-device", 0x0052));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(run(poll_welcomes_with_rerun(handle(), kMlsUser, kMlsDevice, WelcomePollContext{})));
  // The claims left 0 unclaimed packages and the target is 5, so 5 - 0 = 5 are published. The
  // last-resort package was never missing and keeps its reference.
  EXPECT_NE(log_text().find("[mls] replenish: 0 unclaimed KPs, publishing 5 more\n"), std::string::npos) << log_text();
  EXPECT_EQ(stock().unclaimed.size(), 5u);
  EXPECT_EQ(stock().last_resort.at(0).ref_hash, last_resort_ref);
}

TEST_F(KeyPackageStock, ARotationForAnEndedUnlockStandsDownBeforePublishing) {
  core::db::record_key_package_rotation_owed(*state().db()->connection);
  const std::uint64_t old_generation = state().db_generation().load();
  state().db_generation().fetch_add(1);
  // The generation was read before the counter moved, so the rotation finds that it belongs to an
  // earlier unlock. It stops before the request and leaves the marker, so the rotation is still
  // owed.
  auto rotated = run(rotate_key_packages(handle(), kMlsUser, kMlsDevice, old_generation));
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().display(), "the unlock this work belongs to has ended; standing down");
  EXPECT_TRUE(bodies_sent_to(core::kReplenishKeyPackagesPath).empty());
  EXPECT_TRUE(rotation_owed());
}

TEST_F(KeyPackageStock, AFailedPublicationKeepsTheMarkerAndReportsTheStatus) {
  core::db::record_key_package_rotation_owed(*state().db()->connection);
  answer_once(core::kReplenishKeyPackagesPath, 500, "stock store down");
  auto rotated = run(rotate_key_packages(handle(), kMlsUser, kMlsDevice, std::nullopt));
  ASSERT_FALSE(rotated);
  const std::string text = rotated.error().display();
  EXPECT_NE(text.find("/v1/key-packages/replenish"), std::string::npos) << text;
  EXPECT_NE(text.find("500"), std::string::npos) << text;
  EXPECT_NE(text.find("stock store down"), std::string::npos) << text;
  // The marker goes only once the service has accepted the packages. Clearing it on a 500 would
  // lose the rotation, as nothing would record that it is still due.
  EXPECT_TRUE(rotation_owed());
}

TEST_F(KeyPackageStock, ClaimAnswersThatAreNotAPackage) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: none, not an error
  };
  // Only the 404 counts as having no package; other refusals carry status and body, even an empty
  // one. "AAE" has three characters where base64 needs a multiple of four, so it fails on padding.
  // "AAE=" is well formed, but that answer lacks ref_hash and already fails as JSON.
  const Case cases[] = {
      {404, R"({"error":"not_found"})", ""},
      {500, "claims are down", "ds_claim_key_package 500: claims are down"},
      {410, "", "ds_claim_key_package 410: "},
      {200, R"({"ref_hash":"ab","key_package":"AAE"})", "ds_claim_key_package base64: Invalid padding."},
      {200, R"({"key_package":"AAE="})", "ds_post /v1/key-packages/claim decode: error decoding response body"},
  };
  for (const auto& c : cases) {
    answer_once(core::kClaimKeyPackagePath, c.status, c.body);
    auto claimed = run(core::ds_claim_key_package(member_handle(), kMlsUser, std::nullopt, 0x0052));
    if (c.error.empty()) {
      ASSERT_TRUE(claimed) << claimed.error().display();
      EXPECT_FALSE(*claimed);
    } else {
      ASSERT_FALSE(claimed) << c.status;
      EXPECT_EQ(claimed.error().display(), c.error);
    }
  }
  // No device named: the request says null.
  EXPECT_EQ(nlohmann::json::parse(bodies_sent_to(core::kClaimKeyPackagePath).back())["target_device_id"], nullptr);
}

TEST(KeyPackageShortfall, WhatTheTopUpPublishesForAStockAnswer) {
  struct Case {
    std::optional<std::int64_t> unclaimed;
    std::optional<bool> has_last_resort;
    StockShortfall expected;
  };
  // The expected values are the count taken as present, the number to publish and whether a
  // last-resort package is needed. The target is 5: a stock of 3 gives 5 - 3 = 2, and 7 gives 0,
  // not a negative number. A missing count is taken as 0, but a missing last-resort flag does not
  // ask for one.
  const Case cases[] = {
      {std::nullopt, true, {0, 5, false}},
      {7, false, {7, 0, true}},
      {5, std::nullopt, {5, 0, false}},
      {3, true, {3, 2, false}},
  };
  for (const auto& c : cases) {
    core::KeyPackagesResponse stock;
    stock.unclaimed = c.unclaimed;
    stock.has_last_resort = c.has_last_resort;
    EXPECT_EQ(stock_shortfall(stock), c.expected) << c.unclaimed.value_or(-1);
  }
}

TEST(KeyPackageShortfall, WhenTheWelcomeAnswerAsksForATopUp) {
  struct Case {
    std::optional<std::int64_t> unclaimed;
    std::optional<bool> has_last_resort;
    std::size_t welcomes;
    bool expected;
  };
  // A count below 5 asks for a top-up, so 4 does and 5 does not. A last-resort flag of false asks
  // even with 9 in stock, while an absent flag does not. Without a count the welcomes decide: one
  // welcome asks, none does not.
  const Case cases[] = {
      {5, true, 0, false}, {4, true, 0, true},  {std::nullopt, true, 1, true},
      {7, std::nullopt, 0, false}, {9, false, 0, true}, {std::nullopt, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    core::FetchWelcomesResponse fetched;
    fetched.unclaimed_key_packages = c.unclaimed;
    fetched.has_last_resort_key_package = c.has_last_resort;
    // Only the number of welcomes matters here, so default-made entries are enough.
    fetched.welcomes.resize(c.welcomes);
    EXPECT_EQ(replenish_wanted(fetched), c.expected) << c.unclaimed.value_or(-1) << " " << c.welcomes;
  }
}

}  // namespace
}  // namespace venlox::engine::mls
