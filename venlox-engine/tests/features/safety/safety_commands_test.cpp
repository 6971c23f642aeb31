// The contact-verification commands over u1's database and the testbed's published keys:
// the safety number with the pin's status, the user's decision, and the two listings.
#include <gtest/gtest.h>

#include "safety_fixture.hpp"
#include "venlox/engine/safety/safety_commands.hpp"
#include "venlox/engine/safety/safety_numbers.hpp"

namespace venlox::engine::testing {

namespace {

// The helpers run each command to its end through run() and hand back its result, while the tests
// look at the tables through the base fixture. Two sides are moved separately: publish_key changes
// what the service serves, and the device's pins follow only when a batch or a command writes
// them. A test that publishes a new key without either one therefore holds an outdated pin on
// purpose.
class safety_commands : public SafetyTest {
 protected:
  core::CoreResult<safety::SafetyNumber> number(const std::string& me, const std::string& peer) {
    return run(safety::get_safety_number(handle(), me, peer));
  }
  core::CoreResult<void> mark(const std::string& peer, bool verified) {
    return run(safety::set_contact_verified(handle(), peer, verified));
  }
  core::CoreResult<std::vector<safety::PeerVerification>> verifications() {
    return run(safety::list_peer_verifications(handle()));
  }
  static std::string error_text(const core::CoreError& error) { return core::core_error_to_string(error); }
  // The expected digits and payloads for u1 are built from this key. No test publishes a key for
  // u1, so they hold only while the testbed already serves this one.
  crypto::Bytes own_key() { return public_key_of(kMlsAccountSeed); }
};

const crypto::Bytes kPeerKey = key_bytes("u2-account-key");
const crypto::Bytes kPeerNewKey = key_bytes("u2-account-key-2");

TEST_F(safety_commands, AFirstSafetyNumberPinsThePeerAndBothSidesAgree) {
  publish_key("u2", kPeerKey, 6);
  auto answer = number(kMlsUser, "u2");
  ASSERT_TRUE(answer) << answer.error().display();
  // The expected text is put together from the two digit strings, own side first. The swapped call
  // further down must give the same text, so the combination may not depend on who asks.
  const std::string expected = safety::combine_safety_number(safety::safety_number_digits(own_key(), kMlsUser),
                                                             safety::safety_number_digits(kPeerKey, "u2"));
  EXPECT_EQ(*answer, (safety::SafetyNumber{.safety_number = expected,
                                           .status = "unverified",
                                           .peer_identity_version = 6,
                                           .qr_payload = safety::safety_key_payload(own_key(), kPeerKey)}));
  EXPECT_EQ(answer->safety_number.size(), 71u);
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kPeerKey, false}));
  // Both keys come from a single request that names the asking user first and the peer second.
  EXPECT_EQ(bodies_sent_to(core::kAccountKeysPath), (std::vector<std::string>{R"({"user_ids":["u1","u2"]})"}));

  // The peer computes the same digits and payload with the ids swapped (the pin status is
  // this device's own).
  auto swapped = number("u2", kMlsUser);
  ASSERT_TRUE(swapped) << swapped.error().display();
  EXPECT_EQ(swapped->safety_number, answer->safety_number);
  EXPECT_EQ(swapped->qr_payload, answer->qr_payload);
  // Comparing the dumped text fixes the field names and their order as well as the values. The
  // payload is pasted in unescaped, so it has to consist of characters that JSON leaves as they
  // are.
  EXPECT_EQ(safety::to_json(*answer).dump(),
            R"({"safety_number":")" + expected + R"(","status":"unverified","peer_identity_version":6,"qr_payload":")" +
                answer->qr_payload + R"("})");
}

TEST_F(safety_commands, AFirstPinIsVerifiedWhenASyncedDecisionVouchesForThatKey) {
  publish_key("u2", kPeerKey, 1);
  // The decision is stored while u2 has no pin yet. The command below creates the pin and applies
  // the decision in the same call, so its very first answer is already "verified".
  synced_decision("u2", kPeerKey, true, "2026-01-01T00:00:00.000Z");
  auto answer = number(kMlsUser, "u2");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, "verified");
  EXPECT_TRUE(pin_of("u2")->verified);
}

TEST_F(safety_commands, AChangedKeyIsReportedAndNothingIsWritten) {
  publish_key("u2", kPeerKey, 1);
  ASSERT_TRUE(mark("u2", true));
  // Taken before the new key is published, so that the comparison at the end shows that asking for
  // the number left the decision untouched.
  const auto decision = decision_of("u2");
  // From here the service has the new key at version 2, while the pin holds the old key at version
  // 1. The command reports the published version together with "changed", but it does not re-pin
  // as the batch does.
  publish_key("u2", kPeerNewKey, 2);
  auto answer = number(kMlsUser, "u2");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, "changed");
  EXPECT_EQ(answer->peer_identity_version, 2);
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kPeerKey, true})) << "the old pin and its mark stay";
  EXPECT_EQ(pinned_version("u2"), 1);
  EXPECT_TRUE(notice_rows().empty());
  EXPECT_EQ(decision_of("u2"), decision);
  // A pin of exactly the published key answers its mark.
  publish_key("u2", kPeerKey, 1);
  EXPECT_EQ(number(kMlsUser, "u2")->status, "verified");
}

// With the same id on both sides there is no contact to pin, so the status is "unverified" and the
// table stays empty. The id is sent twice, not reduced to one, and the number combines the own
// digits with themselves.
TEST_F(safety_commands, OnesOwnNumberWithoutAPinWritesNothing) {
  auto answer = number(kMlsUser, kMlsUser);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, "unverified");
  const std::string own = safety::safety_number_digits(own_key(), kMlsUser);
  EXPECT_EQ(answer->safety_number, safety::combine_safety_number(own, own));
  EXPECT_TRUE(pins().empty());
  EXPECT_EQ(bodies_sent_to(core::kAccountKeysPath), (std::vector<std::string>{R"({"user_ids":["u1","u1"]})"}));
}

TEST_F(safety_commands, SafetyNumberFailures) {
  publish_key("u2", kPeerKey, 1);
  struct Case {
    const char* what;
    std::string me, peer;
    // Signing out is not undone between cases, so a case that sets this has to come last.
    bool signed_out;
    std::string error;
  };
  // The first two cases differ in which side lacks a key: "nobody" as the peer, then "ghost" as
  // the asking user against the published u2. The error names the id that was missing.
  const Case cases[] = {
      {"no key for the peer", kMlsUser, "nobody", false, "no account_id_pub for user nobody"},
      {"no key for oneself", "ghost", "u2", false, "no account_id_pub for user ghost"},
      {"signed out, after the read", kMlsUser, "u2", true, "core_error:not_signed_in: Not signed in"},
  };
  for (const auto& c : cases) {
    if (c.signed_out) sign_out_database();
    // Each case must cost exactly one more read than before it, the signed-out one included. This
    // shows that the keys are fetched before the database is needed.
    const auto reads_before = account_key_reads();
    auto answer = number(c.me, c.peer);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(error_text(answer.error()), c.error) << c.what;
    EXPECT_EQ(account_key_reads(), reads_before + 1) << c.what;
  }
  // An unreachable service is reported before the closed database.
  answer_once(core::kAccountKeysPath, 502, "gone");
  // The database is still closed from the last case, so getting the 502 text and not
  // "not_signed_in" proves the order of the two checks.
  auto answer = number(kMlsUser, "u2");
  ASSERT_FALSE(answer);
  EXPECT_EQ(error_text(answer.error()), "ds_post /v1/read/account-keys 502 Bad Gateway: gone");
}

TEST_F(safety_commands, MarkingVerifiedRepinsTheCurrentKeyAndRecordsTheDecision) {
  publish_key("u2", kPeerKey, 1);
  ASSERT_TRUE(number(kMlsUser, "u2"));
  publish_key("u2", kPeerNewKey, 3);
  // No batch runs between the new key and this call. Marking reads the published key itself, so
  // the pin goes from version 1 straight to version 3 and the notice records the old and the new
  // key.
  auto marked = mark("u2", true);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kPeerNewKey, true}));
  EXPECT_EQ(pinned_version("u2"), 3);
  EXPECT_EQ(notice_rows(), (std::vector<std::tuple<std::string, crypto::Bytes, crypto::Bytes>>{{"u2", kPeerKey, kPeerNewKey}}));
  auto decision = decision_of("u2");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->key_fp, safety::key_fingerprint(kPeerNewKey));
  EXPECT_TRUE(decision->verified);
  EXPECT_EQ(number(kMlsUser, "u2")->status, "verified");

  // Not verified: the pin keeps the current key, unmarked, under a later decision.
  const std::string first_decided = decision->decided_at;
  ASSERT_TRUE(mark("u2", false));
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kPeerNewKey, false}));
  decision = decision_of("u2");
  EXPECT_FALSE(decision->verified);
  // The times are compared as text, which works because they share one fixed-width UTC form. The
  // order holds even when both marks fall within one millisecond, since a new decision is moved
  // past the one it replaces.
  EXPECT_GT(decision->decided_at, first_decided);
  // The second mark found the key already pinned, so it changed the verified flag and the decision
  // but added no notice.
  EXPECT_EQ(notice_rows().size(), 1u);
  EXPECT_EQ(number(kMlsUser, "u2")->status, "unverified");
}

TEST_F(safety_commands, MarkingFailuresWriteNothing) {
  auto unknown = mark("nobody", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_text(unknown.error()), "no account_id_pub for user nobody");
  EXPECT_TRUE(pins().empty());
  EXPECT_FALSE(decision_of("nobody"));

  publish_key("u2", kPeerKey, 1);
  sign_out_database();
  auto closed = mark("u2", true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(error_text(closed.error()), "core_error:not_signed_in: Not signed in");
  // One read belongs to the unknown peer above and one to u2.
  EXPECT_EQ(account_key_reads(), 2u) << "the published key was read before the database was looked at";
}

// Marking takes the peer's own row of the answer: another user's row never becomes the
// peer's verified key, and an answer without the peer's row fails and writes nothing.
TEST_F(safety_commands, MarkingUsesOnlyThePeersOwnRow) {
  publish_key("u2", kPeerKey, 1);
  ASSERT_TRUE(number(kMlsUser, "u2"));
  const crypto::Bytes other = key_bytes("u3-account-key");
  const std::string other_row =
      R"({"user_id":"u3","account_id_pub":")" + api::base64_encode(other) + R"(","identity_version":5})";
  // The service answers with success but only with u3's row, so a command that took whatever row
  // came back would pin u3's key as u2's.
  answer_once(core::kAccountKeysPath, 200, R"({"keys":[)" + other_row + "]}");
  auto refused = mark("u2", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "no account_id_pub for user u2");
  // The pin from the first safety number is still there, unmarked, so the refusal came before any
  // write.
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kPeerKey, false}));
  EXPECT_FALSE(pin_of("u3"));
  EXPECT_FALSE(decision_of("u2"));
  EXPECT_TRUE(notice_rows().empty());

  // Now u2's row is present but stands second. Taking the first row would still pick u3's key, so
  // the row has to be matched by its id.
  answer_once(core::kAccountKeysPath, 200,
              R"({"keys":[)" + other_row + R"(,{"user_id":"u2","account_id_pub":")" + api::base64_encode(kPeerKey) +
                  R"(","identity_version":1}]})");
  auto marked = mark("u2", true);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(pin_of("u2"), (safety::ContactPin{"u2", kPeerKey, true}));
  const auto decision = decision_of("u2");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->key_fp, safety::key_fingerprint(kPeerKey));
  EXPECT_FALSE(pin_of("u3"));
}

TEST_F(safety_commands, KeyChangeNoticesListing) {
  publish_key("u2", kPeerKey, 1);
  publish_key("u3", key_bytes("u3-key"), 1);
  ASSERT_TRUE(pin_batch({"u2", "u3"}));
  publish_key("u2", kPeerNewKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));
  // u2 is asked for twice but has one notice, u3 is pinned without a notice, and u4 has neither,
  // so exactly one entry is expected.
  auto listed = run(safety::list_key_change_notices(handle(), {"u2", "u2", "u3", "u4"}));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u) << "duplicate ids, peers without notices and without pins add nothing";
  EXPECT_EQ((*listed)[0].peer_user_id, "u2");
  // The length of a time such as 2026-01-01T00:00:00.000Z: 10 for the date, 1 for the T, 12 for
  // the time with milliseconds and 1 for the Z.
  EXPECT_EQ((*listed)[0].detected_at.size(), 24u) << (*listed)[0].detected_at;
  EXPECT_EQ(safety::to_json(*listed).dump(), R"([{"id":)" + std::to_string((*listed)[0].id) +
                                                 R"(,"peer_user_id":"u2","detected_at":")" + (*listed)[0].detected_at +
                                                 R"("}])");
  auto none = run(safety::list_key_change_notices(handle(), {"u3"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // No ids: an empty list without the database.
  sign_out_database();
  // The empty list has to be answered before the database is looked at, because the same call with
  // one id fails on the closed database just below.
  auto empty = run(safety::list_key_change_notices(handle(), {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto closed = run(safety::list_key_change_notices(handle(), {"u2"}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(error_text(closed.error()), "core_error:not_signed_in: Not signed in");
}

// The ingest re-pins a changed key at once; the lists still mark the peer until the user
// verifies it or dismisses the notice, and a later change marks it again.
TEST_F(safety_commands, AKeyChangeStaysMarkedAfterTheRepinUntilVerifiedOrDismissed) {
  // The result is optional so that a peer absent from the list is not mistaken for an unchanged
  // one: nullopt equals neither true nor false, and the comparison fails.
  const auto changed_of = [this](const std::string& peer) -> std::optional<bool> {
    auto listed = verifications();
    EXPECT_TRUE(listed) << listed.error().display();
    if (!listed) return std::nullopt;
    for (const auto& v : *listed) {
      if (v.peer_user_id == peer) return v.key_changed;
    }
    return std::nullopt;
  };
  publish_key("u2", kPeerKey, 1);
  publish_key("u3", key_bytes("u3-key"), 1);
  ASSERT_TRUE(pin_batch({"u2", "u3"}));
  ASSERT_TRUE(mark("u2", true));
  EXPECT_EQ(changed_of("u2"), false);

  publish_key("u2", kPeerNewKey, 2);
  ASSERT_TRUE(pin_batch({"u2"}));
  ASSERT_EQ(pin_of("u2")->account_id_pub, kPeerNewKey) << "the batch re-pinned the new key";
  // The pin now equals the published key, so comparing the two would say "unchanged". The mark can
  // only come from the notice that the re-pin left unanswered.
  EXPECT_EQ(changed_of("u2"), true);
  EXPECT_EQ(changed_of("u2"), true) << "reading the list answers nothing";
  EXPECT_EQ(changed_of("u3"), false);

  ASSERT_TRUE(run(safety::dismiss_key_change(handle(), "u2")));
  EXPECT_EQ(changed_of("u2"), false);

  publish_key("u2", key_bytes("u2-account-key-3"), 3);
  ASSERT_TRUE(pin_batch({"u2"}));
  EXPECT_EQ(changed_of("u2"), true) << "a change after the dismissal is marked again";
  // The batch already pinned the third key, so this mark has nothing to re-pin. It still has to
  // answer the open notice, or the peer would stay marked after being verified.
  ASSERT_TRUE(mark("u2", true));
  EXPECT_EQ(changed_of("u2"), false) << "verifying the new key answers the change";
  // Withdrawing the verification must not reopen the notice that verifying answered.
  ASSERT_TRUE(mark("u2", false));
  EXPECT_EQ(changed_of("u2"), false) << "a change once verified stays answered";

  ASSERT_TRUE(run(safety::dismiss_key_change(handle(), "u3"))) << "a peer without notices";
  EXPECT_EQ(changed_of("u3"), false);
  sign_out_database();
  auto closed = run(safety::dismiss_key_change(handle(), "u2"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(error_text(closed.error()), "core_error:not_signed_in: Not signed in");
}

TEST_F(safety_commands, PeerVerificationsHoldEachPinAgainstThePublishedKey) {
  // No pins: nothing is asked, so an unreachable service does not matter.
  answer_once(core::kAccountKeysPath, 503, "down");
  auto empty = verifications();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  // The prepared 503 was not used up, which is why the call could succeed.
  EXPECT_EQ(account_key_reads(), 0u);
  // The unused 503 is still queued on the server and would be served to the next read, making the
  // batch below fail, so it is cleared on the thread that owns the state.
  testbed_.on_server_thread([](testbed::Server& s) { s.state().controls.clear(); });

  publish_key("u2", kPeerKey, 1);        // verified, then its key changes
  publish_key("u3", key_bytes("u3-key"), 1);   // unchanged
  publish_key("u4", key_bytes("u4-key"), 1);   // a longer key with the same start
  publish_key("u5", key_bytes("u5-key"), 1);   // gone from the service
  ASSERT_TRUE(pin_batch({"u2", "u3", "u4", "u5"}));
  ASSERT_TRUE(mark("u2", true));
  // The keys change only after the batch and the mark, so the pins stay behind the service. That
  // gap is what the listing has to report.
  publish_key("u2", kPeerNewKey, 2);
  publish_key("u4", key_bytes("u4-key+"), 2);
  on_world([](testbed::DsWorld& world) { world.accounts.erase("u5"); });

  auto listed = verifications();
  ASSERT_TRUE(listed) << listed.error().display();
  // A map makes the check independent of the listing's order, but it would also swallow a peer
  // listed twice, so the size is checked separately.
  std::map<std::string, std::pair<bool, bool>> by_peer;
  for (const auto& v : *listed) by_peer[v.peer_user_id] = {v.verified, v.key_changed};
  // u2 keeps its verified mark next to the changed key, because listing clears nothing. u4 counts
  // as changed although the new key begins with the old one, and u5, with no published key to
  // compare, counts as unchanged.
  EXPECT_EQ(by_peer, (std::map<std::string, std::pair<bool, bool>>{
                         {"u2", {true, true}}, {"u3", {false, false}}, {"u4", {false, true}}, {"u5", {false, false}}}));
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_EQ(pin_of("u2")->account_id_pub, kPeerKey) << "listing re-pins nothing";
  EXPECT_TRUE(notice_rows().empty());
  const auto sent = bodies_sent_to(core::kAccountKeysPath);
  ASSERT_FALSE(sent.empty());
  // The order of the ids in the request is not fixed, so they are sorted before the comparison.
  auto asked = nlohmann::json::parse(sent.back())["user_ids"].get<std::vector<std::string>>();
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::string>{"u2", "u3", "u4", "u5"})) << "one read for every pin";
  EXPECT_EQ(safety::to_json(std::vector<safety::PeerVerification>{{"u2", true, false}}).dump(),
            R"([{"peer_user_id":"u2","verified":true,"key_changed":false}])");

  // The same 503 that did not matter without pins now fails the listing, since there are pins to
  // compare.
  answer_once(core::kAccountKeysPath, 503, "down");
  auto failed = verifications();
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "ds_post /v1/read/account-keys 503 Service Unavailable: down");

  sign_out_database();
  // This command needs the pins to know whom to ask about, so the closed database is what it
  // reports.
  auto closed = verifications();
  ASSERT_FALSE(closed);
  EXPECT_EQ(error_text(closed.error()), "core_error:not_signed_in: Not signed in");
}

}  // namespace

}  // namespace venlox::engine::testing
