// The batch pin of published account keys against this device's pins: first sightings,
// changed keys with their notice, decision and event, and what a failure leaves.
#include <gtest/gtest.h>

#include "safety_fixture.hpp"

namespace venlox::engine::testing {

namespace {

class safety_batch_pin : public SafetyTest {};

const crypto::Bytes kBobKey = key_bytes("bob-first-key");
const crypto::Bytes kBobNewKey = key_bytes("bob-replaced-key");
const crypto::Bytes kCarolKey = key_bytes("carol-key");

std::string key_changed_text(const std::string& peer, std::int64_t version) {
  return R"({"type":"key_changed","peer_user_id":")" + peer + R"(","peer_identity_version":)" + std::to_string(version) + "}";
}

TEST_F(safety_batch_pin, NothingToAskNothingToDo) {
  // A first read while the database is open leaves the device's signer cached, as a session
  // that was locked after signing in has it.
  ASSERT_TRUE(pin_batch({"nobody"}));
  sign_out_database();
  // No ids: no request. No rows: success without the database, which is closed here.
  EXPECT_TRUE(pin_batch({}));
  EXPECT_EQ(account_key_reads(), 1u);
  auto empty = pin_batch({"u2", "nobody"});
  EXPECT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(account_key_reads(), 2u);
  // A row to pin needs the database.
  publish_key("u2", kBobKey, 1);
  auto refused = pin_batch({"u2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::core_error_to_string(refused.error()), "core_error:not_signed_in: Not signed in");
}

TEST_F(safety_batch_pin, FirstSightingsArePinnedUnverifiedWithoutNoticeOrEvent) {
  auto sink = listen();
  publish_key("u2", kBobKey, 3);
  // Two rows for one id: the later one wins.
  answer_once(core::kAccountKeysPath, 200,
              R"({"keys":[{"user_id":"u2","account_id_pub":"b2xk","identity_version":1},)"
              R"({"user_id":"u2","account_id_pub":")" + api::base64_encode(kBobKey) + R"(","identity_version":3}]})");
  ASSERT_TRUE(pin_batch({"u2"}));
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kBobKey, false}));
  EXPECT_EQ(pinned_version("u2"), 3);
  EXPECT_TRUE(notice_rows().empty());
  EXPECT_TRUE(sink->texts().empty());
  EXPECT_FALSE(decision_of("u2")) << "a first pin records no decision";
}

// An answer may hold rows of users nobody asked about (this user among them): they pin,
// re-pin and announce nothing, and one line says how many were skipped.
TEST_F(safety_batch_pin, RowsOfUsersNotAskedForPinNothing) {
  publish_key("u3", kCarolKey, 1);
  ASSERT_TRUE(pin_batch({"u3"}));
  auto sink = listen();
  auto row = [](const std::string& user, const crypto::Bytes& key, int version) {
    return R"({"user_id":")" + user + R"(","account_id_pub":")" + api::base64_encode(key) +
           R"(","identity_version":)" + std::to_string(version) + "}";
  };
  answer_once(core::kAccountKeysPath, 200,
              R"({"keys":[)" + row("u5", kCarolKey, 9) + "," + row("u3", kBobNewKey, 2) + "," +
                  row(kMlsUser, kBobNewKey, 4) + "," + row("u2", kBobKey, 1) + "]}");
  ASSERT_TRUE(pin_batch({"u2"}));
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kBobKey, false}));
  EXPECT_FALSE(pin_of("u5"));
  EXPECT_FALSE(pin_of(kMlsUser));
  EXPECT_EQ(pin_of("u3"), (safety::ContactPin{"u3", kCarolKey, false})) << "not re-pinned";
  EXPECT_TRUE(notice_rows().empty());
  EXPECT_TRUE(sink->texts().empty());
  EXPECT_NE(log_text().find("[safety] account keys: skipped 3 row(s) of users not asked for"), std::string::npos)
      << log_text();
}

TEST_F(safety_batch_pin, AGrownIdentityVersionAloneChangesNothing) {
  auto sink = listen();
  publish_key("u2", kBobKey, 1);
  ASSERT_TRUE(pin_batch({"u2"}));
  publish_key("u2", kBobKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));
  EXPECT_EQ(pinned_version("u2"), 1);
  EXPECT_TRUE(notice_rows().empty());
  EXPECT_TRUE(sink->texts().empty());
}

TEST_F(safety_batch_pin, AFirstPinIsVerifiedAtOnceByASyncedDecisionForExactlyThatKey) {
  synced_decision("u2", kBobKey, true, "2026-01-01T00:00:00.000Z");
  synced_decision("u3", kBobKey, true, "2026-01-01T00:00:00.000Z");  // vouches for another key than u3's
  publish_key("u2", kBobKey, 1);
  publish_key("u3", kCarolKey, 1);
  ASSERT_TRUE(pin_batch({"u2", "u3"}));
  EXPECT_TRUE(pin_of("u2")->verified);
  EXPECT_FALSE(pin_of("u3")->verified);
}

TEST_F(safety_batch_pin, AVerifiedPinsKeyChangeLeavesOneNoticeADecisionAndOneEvent) {
  publish_key("u2", kBobKey, 1);
  ASSERT_TRUE(pin_batch({"u2"}));
  sql("UPDATE contact_verification SET verified = 1 WHERE peer_user_id = 'u2'");  // verified, no decision row
  auto sink = listen();
  publish_key("u2", kBobNewKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));

  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kBobNewKey, false}));
  EXPECT_EQ(pinned_version("u2"), 2);
  const auto notices = notice_rows();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_tuple(std::string("u2"), kBobKey, kBobNewKey));
  const auto decision = decision_of("u2");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->key_fp, safety::key_fingerprint(kBobNewKey));
  EXPECT_FALSE(decision->verified);
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{key_changed_text("u2", 2)}));
  EXPECT_NE(log_text().find("[safety] group-reconcile: account_id_pub for u2 changed \u2014 cleared verified"),
            std::string::npos);

  // The next batch compares with the new pin: nothing is counted twice.
  ASSERT_TRUE(pin_batch({"u2"}));
  EXPECT_EQ(notice_rows().size(), 1u);
  EXPECT_EQ(sink->texts().size(), 1u);
}

TEST_F(safety_batch_pin, AKeyChangeBeatsADecisionInTheFutureByOneMillisecond) {
  publish_key("u2", kBobKey, 1);
  ASSERT_TRUE(pin_batch({"u2"}));
  synced_decision("u2", kBobKey, true, "2999-06-01T12:00:00.000Z");
  publish_key("u2", kBobNewKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));
  const auto decision = decision_of("u2");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->decided_at, "2999-06-01T12:00:00.001Z");
  EXPECT_EQ(decision->key_fp, safety::key_fingerprint(kBobNewKey));
  EXPECT_FALSE(decision->verified);
}

TEST_F(safety_batch_pin, AKeyChangeToTheKeyADecisionVouchesForStaysVerified) {
  publish_key("u2", kBobKey, 1);
  ASSERT_TRUE(pin_batch({"u2"}));
  synced_decision("u2", kBobNewKey, true, "2026-01-01T00:00:00.000Z");  // verified on another device
  publish_key("u2", kBobNewKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));
  EXPECT_TRUE(pin_of("u2")->verified);
  EXPECT_EQ(decision_of("u2")->decided_at, "2026-01-01T00:00:00.000Z") << "no new decision";
  EXPECT_EQ(notice_rows().size(), 1u);
}

TEST_F(safety_batch_pin, ASecondWriterOfTheSameNewKeyWritesNoSecondNotice) {
  publish_key("u2", kBobKey, 1);
  ASSERT_TRUE(pin_batch({"u2"}));
  publish_key("u2", kBobNewKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));
  // Another process that read the same old pin stores the same new key through its own
  // connection to the same database file.
  auto other = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), *lock_);
  ASSERT_TRUE(other) << other.error().display();
  ASSERT_TRUE(safety::repin_changed_key(*other, "u2", kBobNewKey, 2));
  EXPECT_EQ(notice_rows().size(), 1u);
}

TEST_F(safety_batch_pin, AKeyThatIsNotBase64FailsTheBatchBeforeAnyWrite) {
  answer_once(core::kAccountKeysPath, 200,
              R"({"keys":[{"user_id":"u2","account_id_pub":"AAAA","identity_version":1},)"
              R"({"user_id":"u3","account_id_pub":"A=AA","identity_version":1}]})");
  auto failed = pin_batch({"u2", "u3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("account_id_pub: invalid base64 from DS: ", 0), 0u)
      << failed.error().display();
  EXPECT_TRUE(pins().empty());
}

TEST_F(safety_batch_pin, AFailingStatementKeepsEarlierRepinsAndSendsNoEvent) {
  publish_key("u2", kBobKey, 1);
  publish_key("u3", kCarolKey, 1);
  ASSERT_TRUE(pin_batch({"u2", "u3"}));
  sql("CREATE TEMP TRIGGER refuse_u3 BEFORE UPDATE ON contact_verification WHEN NEW.peer_user_id = 'u3' "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  auto sink = listen();
  publish_key("u2", kBobNewKey, 2);
  publish_key("u3", key_bytes("carol-replaced"), 2);
  auto failed = pin_batch({"u2", "u3"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("refused for the test"), std::string::npos) << failed.error().display();
  EXPECT_EQ(pin_of("u2")->account_id_pub, kBobNewKey) << "the re-pin before the failure stays";
  EXPECT_EQ(pin_of("u3")->account_id_pub, kCarolKey);
  EXPECT_TRUE(sink->texts().empty());

  // Once the statement goes through, only u3 is new to the next batch.
  sql("DROP TRIGGER refuse_u3");
  ASSERT_TRUE(pin_batch({"u2", "u3"}));
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{key_changed_text("u3", 2)}));
  EXPECT_EQ(notice_rows().size(), 2u);
}

TEST_F(safety_batch_pin, AListenerThatRefusesDoesNotFailTheBatch) {
  publish_key("u2", kBobKey, 1);
  publish_key("u3", kCarolKey, 1);
  ASSERT_TRUE(pin_batch({"u2", "u3"}));
  auto sink = listen();
  sink->refuse();
  publish_key("u2", kBobNewKey, 4);
  publish_key("u3", key_bytes("carol-replaced"), 7);
  EXPECT_TRUE(pin_batch({"u3", "u2"}));
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{key_changed_text("u2", 4), key_changed_text("u3", 7)}))
      << "one event per changed peer, each offered though the one before was refused";
  EXPECT_EQ(notice_rows().size(), 2u);
}

}  // namespace

}  // namespace venlox::engine::testing
