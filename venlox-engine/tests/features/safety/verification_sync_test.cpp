// The decisions' sync through the delivery service, for u1 on the in-process testbed: what
// one run pulls, merges and pushes, a blob that will not open, a locked key, a refused save,
// and that runs never overlap.
#include <future>

#include "safety_fixture.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/ds/verification_calls.hpp"
#include "venlox/engine/safety/safety_commands.hpp"
#include "venlox/engine/safety/verification_sync.hpp"

namespace venlox::engine::testing {

namespace {

using namespace std::chrono_literals;
using safety::VerificationRecord;

// Both the pin and the fingerprints in the decisions about bob come from this key; a decision
// moves his mark only while the two agree.
const crypto::Bytes kSyncBobKey = key_bytes("bob's account key");

// Tests play the other device by placing a blob in the service's world, then call sync and compare
// three things: the local table, the blob the service now holds, and how many reads and saves it
// was sent.
class verification_sync_testbed : public SafetyTest {
 protected:
  core::CoreResult<std::vector<std::string>> sync() { return run(safety::sync_verifications(handle(), kMlsUser)); }
  // Requests answered by answer_once are counted too, so a refused save still adds one.
  std::size_t saves() { return bodies_sent_to(core::kSaveVerificationsPath).size(); }
  std::size_t reads() { return bodies_sent_to(core::kReadVerificationsPath).size(); }
  std::optional<core::EncryptedReadCursors> held_blob() {
    std::optional<core::EncryptedReadCursors> out;
    on_world([&](testbed::DsWorld& world) {
      // Uses find because operator[] would insert an empty blob, and the service would then have
      // one to hand out on the next read.
      if (auto found = world.verification_blobs.find(kMlsUser); found != world.verification_blobs.end())
        out = found->second;
    });
    return out;
  }
  // The records the service holds, opened with the account's seed.
  std::vector<VerificationRecord> held_records() {
    auto blob = held_blob();
    EXPECT_TRUE(blob);
    if (!blob) return {};
    auto nonce = api::base64_decode(blob->nonce);
    auto sealed = api::base64_decode(blob->blob);
    EXPECT_TRUE(nonce && sealed);
    // Opening with the account's seed and user id also proves that the run sealed for this
    // account; any other key would fail the tag check.
    auto opened = safety::open_verification_blob(kMlsAccountSeed, kMlsUser, *nonce, *sealed);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? *opened : std::vector<VerificationRecord>{};
  }
  void hold_blob_of_body(std::string_view body) {
    // Seals any text, valid record list or not, so the blob decrypts properly and a failure can
    // come only from reading its body.
    auto sealed = account::seal_account_blob(kMlsAccountSeed, kMlsUser, safety::kVerificationSyncLabel,
                                             crypto::as_bytes(body));
    ASSERT_TRUE(sealed);
    on_world([&](testbed::DsWorld& world) {
      world.verification_blobs[kMlsUser] = core::EncryptedReadCursors{.nonce = api::base64_encode(sealed->nonce),
                                                                      .blob = api::base64_encode(sealed->sealed)};
    });
  }
  void hold_records(const std::vector<VerificationRecord>& records) {
    auto sealed = safety::seal_verification_blob(kMlsAccountSeed, kMlsUser, records);
    ASSERT_TRUE(sealed);
    on_world([&](testbed::DsWorld& world) {
      world.verification_blobs[kMlsUser] = core::EncryptedReadCursors{.nonce = api::base64_encode(sealed->nonce),
                                                                      .blob = api::base64_encode(sealed->sealed)};
    });
  }
  std::vector<VerificationRecord> local_records() {
    std::vector<VerificationRecord> out;
    under_db_lock(state(), [&](core::db::Connection& db) {
      auto read = safety::read_all_verification_records(db);
      ASSERT_TRUE(read);
      out = std::move(*read);
    });
    return out;
  }
  // No account key anywhere: a run that loads it fails.
  void forget_the_key() { run(state().unlocked_keys().set(std::nullopt)); }
  void pin_bob(bool verified) {
    // The X'..' literal stores the key as a blob, as the pin table's other writers do; the same
    // digits in plain quotes would be stored as text and give another fingerprint.
    sql("INSERT INTO contact_verification (peer_user_id, account_id_pub, identity_version, verified) VALUES ('bob', X'" +
        api::hex_encode(kSyncBobKey) + "', 1, " + (verified ? "1" : "0") + ")");
  }
};

TEST_F(verification_sync_testbed, NoBlobAndNothingLocalLoadsNoKeyAndSavesNothing) {
  // With no key to be had, a run that tried to load one would fail, so success below shows that it
  // never asked.
  forget_the_key();
  // A null field and a missing field both mean that the service holds no blob.
  for (const std::string answer : {R"({"verifications": null})", "{}"}) {
    SCOPED_TRACE(answer);
    answer_once(core::kReadVerificationsPath, 200, answer);
    auto changed = sync();
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_TRUE(changed->empty());
  }
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(saves(), 0u);
  EXPECT_TRUE(local_records().empty());
}

TEST_F(verification_sync_testbed, NoBlobWithRecordsPushesTheWholeTableOnce) {
  pin_bob(true);  // verified before records existed: the backfill gives it one
  synced_decision("carol", key_bytes("carol's key"), false, "2026-01-02T00:00:00.000Z");
  auto changed = sync();
  ASSERT_TRUE(changed) << changed.error().display();
  // Neither the backfill nor the push moves a mark, so there is nothing to report even though two
  // records went out.
  EXPECT_TRUE(changed->empty());
  EXPECT_EQ(saves(), 1u);
  const auto local = local_records();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].peer_user_id, "bob");
  EXPECT_EQ(local[0].key_fp, safety::key_fingerprint(kSyncBobKey));
  // The push carries the whole table, not just the records that are new: bob's comes from the
  // backfill, carol's was there before.
  EXPECT_EQ(held_records(), local);
  const std::string body = bodies_sent_to(core::kSaveVerificationsPath).front();
  EXPECT_EQ(body.rfind(R"({"user_id":"u1","nonce":")", 0), 0u) << body;
  EXPECT_EQ(body.find("bob"), std::string::npos) << "the service never sees whom the user verified";

  // This run reads back the blob saved by the first. Were the stored and the pushed records to
  // differ in any field, such as the time text, each sync would save again.
  auto again = sync();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(saves(), 1u) << "every local record has its twin in the blob";
}

TEST_F(verification_sync_testbed, ARemoteDecisionFlipsThePinAndIsReported) {
  pin_bob(false);
  hold_records({{"bob", safety::key_fingerprint(kSyncBobKey), true, "2026-01-01T00:00:00.000Z"}});
  auto changed = sync();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, std::vector<std::string>{"bob"});
  ASSERT_TRUE(pin_of("bob"));
  EXPECT_TRUE(pin_of("bob")->verified);
  // The push decision is taken after the merge. Taken before it, the table would still lack bob's
  // record or hold one backfilled, and the outcome would rest on stale rows.
  EXPECT_EQ(saves(), 0u) << "the table now equals the blob";
  // The record now meets itself at an equal time, so the local one stays and bob is not reported
  // twice.
  auto again = sync();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(verification_sync_testbed, ABlobThatWillNotParseIsLoggedAndReplaced) {
  synced_decision("carol", key_bytes("carol's key"), true, "2026-01-02T00:00:00.000Z");
  // The element has no decided_at, so the whole list is refused and its "not verified" for carol
  // is never merged. The run goes on as if there were no blob and pushes the local table over it.
  hold_blob_of_body(R"([{"peer_user_id":"carol","key_fp":"00","verified":false}])");
  auto changed = sync();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_NE(log_text().find("[verification-sync] the account's blob would not open; replacing it: parse verifications: "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(held_records(), local_records());
}

TEST_F(verification_sync_testbed, ANonceOfTheWrongLengthCountsAsAnUnreadableBlob) {
  synced_decision("carol", key_bytes("carol's key"), true, "2026-01-02T00:00:00.000Z");
  on_world([&](testbed::DsWorld& world) {
    // Both fields are valid base64, which sets this apart from the next test: the failure lies in
    // opening the blob, so it is logged and the blob replaced. The 300 bytes would not decrypt
    // either, but the nonce's length is checked first and gives the message.
    world.verification_blobs[kMlsUser] = core::EncryptedReadCursors{.nonce = api::base64_encode(crypto::Bytes(11, 1)),
                                                                    .blob = api::base64_encode(crypto::Bytes(300, 2))};
  });
  auto changed = sync();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_NE(log_text().find("replacing it: Crypto error: account blob nonce has wrong length: 11 (expected 12)"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(held_records(), local_records());
}

TEST_F(verification_sync_testbed, ABlobThatIsNotBase64EndsTheRun) {
  on_world([&](testbed::DsWorld& world) {
    // The nonce cannot be decoded, while "AAAA" can, so the error has to name the nonce. Here the
    // run returns the error instead of logging it and carrying on.
    world.verification_blobs[kMlsUser] = core::EncryptedReadCursors{.nonce = "***", .blob = "AAAA"};
  });
  auto changed = sync();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display().rfind("verification nonce: invalid base64 from DS: ", 0), 0u)
      << changed.error().display();
}

TEST_F(verification_sync_testbed, ALockedKeyWithABlobPresentFailsAndWritesNothing) {
  // Either step would leave a trace: the backfill a record for bob's verified pin, the merge one
  // for carol. An empty table afterwards shows that the key is loaded before both.
  pin_bob(true);
  hold_records({{"carol", safety::key_fingerprint(kSyncBobKey), true, "2026-01-01T00:00:00.000Z"}});
  forget_the_key();
  // A wrapped key in the store, with none unlocked, makes the account count as locked, not as
  // having no key. Its bytes are filler, since nothing unwraps them here.
  store(core::kAccountIdKeyWrappedEntry, kMlsUser, crypto::Bytes(80, 3));
  auto changed = sync();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "Crypto error: account_id_key locked: enter PIN to unlock");
  EXPECT_TRUE(local_records().empty()) << "neither the backfill nor the merge ran";
}

TEST_F(verification_sync_testbed, ARefusedSaveFailsWithTheServicesTextAndTheNextRunPushesAgain) {
  synced_decision("carol", key_bytes("carol's key"), true, "2026-01-02T00:00:00.000Z");
  // The prepared answer stands in for the service's own handling, so nothing is stored and
  // held_blob stays empty.
  answer_once(core::kSaveVerificationsPath, 409, "blob changed meanwhile");
  auto refused = sync();
  ASSERT_FALSE(refused);
  const std::string text = refused.error().display();
  EXPECT_NE(text.find("409"), std::string::npos) << text;
  EXPECT_NE(text.find("/v1/verifications/save"), std::string::npos) << text;
  EXPECT_NE(text.find("blob changed meanwhile"), std::string::npos) << text;
  EXPECT_FALSE(held_blob());
  // No note of the failed push is needed: the next run compares the table with what the service
  // holds, finds the record missing there and sends it again.
  auto retried = sync();
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(held_records(), local_records());
}

TEST_F(verification_sync_testbed, NoDatabaseFailsAfterTheRead) {
  ASSERT_TRUE(sync());  // the device's signer is cached from now on, as after any request
  sign_out_database();
  auto changed = sync();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code(), core::CoreErrorCode::NotSignedIn) << changed.error().display();
  // The second read was sent although the connection was already gone, so the database is first
  // needed after the service has answered.
  EXPECT_EQ(reads(), 2u);
}

TEST_F(verification_sync_testbed, TwoRunsStartedTogetherTakeTurns) {
  synced_decision("carol", key_bytes("carol's key"), true, "2026-01-02T00:00:00.000Z");
  // Both runs are started before either is waited for; calling sync twice would finish the first
  // before the second began and prove nothing about the lock.
  auto first = boost::asio::co_spawn(runtime_.executor(), safety::sync_verifications(handle(), kMlsUser),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), safety::sync_verifications(handle(), kMlsUser),
                                      boost::asio::use_future);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // Overlapping runs would both read the empty blob before either saved, and both save.
  std::vector<std::string> order;
  // The request log belongs to the server, so it is read on the server's own thread.
  testbed_.on_server_thread([&](testbed::Server& s) {
    for (auto& entry : s.state().request_log.entries_since(0)) {
      const std::string path = entry["path"];
      if (path == core::kReadVerificationsPath || path == core::kSaveVerificationsPath) order.push_back(path);
    }
  });
  // The second run reads after the first has saved, finds a twin for carol's record and so has
  // nothing to push, which is why the list ends with a read.
  EXPECT_EQ(order, (std::vector<std::string>{std::string(core::kReadVerificationsPath),
                                             std::string(core::kSaveVerificationsPath),
                                             std::string(core::kReadVerificationsPath)}));
}

TEST_F(verification_sync_testbed, ADecisionIsPushedInTheBackgroundAndAFailureLogged) {
  publish_key("bob", kSyncBobKey, 1);
  answer_once(core::kSaveVerificationsPath, 500, "down for a moment");
  // Succeeds although its push is going to fail: the decision is kept locally and the service is
  // told in the background.
  ASSERT_TRUE(run(safety::set_contact_verified(handle(), "bob", true)));
  // The push is a background task, so the log and the service's blob can be checked only once it
  // has ended.
  ASSERT_TRUE(state().wait_for_tasks(20s));
  EXPECT_NE(log_text().find("[verification-sync] push failed (will retry on the next sync): "), std::string::npos)
      << log_text();
  EXPECT_FALSE(held_blob());
  ASSERT_TRUE(run(safety::set_contact_verified(handle(), "bob", false)));
  ASSERT_TRUE(state().wait_for_tasks(20s));
  const auto held = held_records();
  // The second decision replaced the first in the local table, so the blob holds one record for
  // bob, and its push also made up for the one that failed.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].peer_user_id, "bob");
  EXPECT_FALSE(held[0].verified);
}

}  // namespace
}  // namespace venlox::engine::testing
