// The pins' verified mark follows the user's decisions: deriving it, recording a decision
// that always sorts after the one it replaces, the follow-up after a key change, and the
// notice listing.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "../../support/account_database_fixture.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine::testing {

namespace {

using safety::VerificationRecord;

// These tests work on the open database alone, without the service. The pin and decide helpers
// write rows directly in SQL, which lets a case start from states that the safety functions would
// not produce themselves, such as a decision with an unreadable time. The functions under test
// then run on the same connection, and the tests read the result back.
class safety_decisions : public AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  // The version is fixed at 1 since no test here depends on it. A failed ASSERT in this helper or
  // the next leaves only the helper, and the test goes on to its own checks.
  void pin(const std::string& peer, const crypto::Bytes& key, bool verified) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO contact_verification (peer_user_id, account_id_pub, "
                             "identity_version, verified) VALUES (?1, ?2, 1, ?3)",
                             {std::string_view(peer), core::db::Blob{key}, std::int64_t{verified ? 1 : 0}}));
  }
  // The time is stored as given, without the step that moves a new decision past the old one.
  void decide(const std::string& peer, const std::string& key_fp, bool verified, const std::string& at) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO verification_record (peer_user_id, key_fp, verified, decided_at) "
                             "VALUES (?1, ?2, ?3, ?4)",
                             {std::string_view(peer), std::string_view(key_fp), std::int64_t{verified ? 1 : 0},
                              std::string_view(at)}));
  }
  // The read gives a result that holds an optional pin, so both levels are checked. A failed read
  // or a missing pin fails the test and returns false without being dereferenced.
  bool verified_mark(const std::string& peer) {
    auto pin = safety::read_pin(db(), peer);
    EXPECT_TRUE(pin && *pin);
    return pin && *pin && (*pin)->verified;
  }
  // On a failed read or a missing row this fails the test but returns an empty record, so the
  // caller's comparisons can still run.
  VerificationRecord decision(const std::string& peer) {
    auto read = safety::load_verification_record(db(), peer);
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : VerificationRecord{};
  }
};

// Three bytes are enough, since the cases only need two keys with different bytes and so different
// fingerprints.
const crypto::Bytes kOldKey = {1, 1, 1};

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
const crypto::Bytes kNewKey = {2, 2, 2};

// The expected value is the well-known SHA-256 test vector for "abc", so the hash is taken over
// the raw key bytes and not over their base64 text.
TEST_F(safety_decisions, FingerprintIsTheLowercaseHexSha256OfTheKey) {
  EXPECT_EQ(safety::key_fingerprint(crypto::Bytes{'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(safety_decisions, TheMarkFollowsADecisionForExactlyThePinnedKey) {
  struct Case {
    const char* what;
    bool pinned_verified;
    std::optional<std::pair<std::string, bool>> decision;  // key_fp, verified
    // What the call should return: whether it had to flip the stored mark, not whether the pin is
    // verified.
    bool changed;
    bool mark_after;
  };
  const std::string old_fp = safety::key_fingerprint(kOldKey);
  // In the first case the pin starts unverified and a decision vouches for its key, so the mark
  // flips to true and the call returns true. In "already in line" the same decision meets a mark
  // that is already true, so the call returns false. Without a decision the mark is left alone and
  // not cleared.
  const Case cases[] = {
      {"verified for this key", false, std::pair{old_fp, true}, true, true},
      {"verified for another key", true, std::pair{safety::key_fingerprint(kNewKey), true}, true, false},
      {"not verified for this key", true, std::pair{old_fp, false}, true, false},
      {"a fingerprint is compared exactly, not without case", true, std::pair{upper(old_fp), true}, true, false},
      {"already in line", true, std::pair{old_fp, true}, false, true},
      {"no decision leaves the mark", true, std::nullopt, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A peer of its own for each case keeps rows of earlier cases from reaching later ones.
    const std::string peer = "peer-" + std::to_string(n++);
    pin(peer, kOldKey, c.pinned_verified);
    if (c.decision) decide(peer, c.decision->first, c.decision->second, "2026-01-01T00:00:00.000Z");
    auto changed = safety::rederive_pin_verified(db(), peer);
    ASSERT_TRUE(changed) << c.what;
    EXPECT_EQ(*changed, c.changed) << c.what;
    EXPECT_EQ(verified_mark(peer), c.mark_after) << c.what;
  }
  // A peer without a pin is a success with nothing changed, not an error.
  auto no_pin = safety::rederive_pin_verified(db(), "nobody");
  ASSERT_TRUE(no_pin);
  EXPECT_FALSE(*no_pin);
}

TEST_F(safety_decisions, ANewDecisionAlwaysSortsAfterTheOneItReplaces) {
  using namespace std::chrono;
  // Recorded times hold whole milliseconds. Without the floor, a start at .1237 s would be later
  // than a decision recorded as .123 s in the same millisecond, and the lower bound below would
  // fail at random.
  const auto before = floor<milliseconds>(system_clock::now());
  struct Case {
    const char* what;
    std::optional<std::string> previous;
    std::optional<std::string> expected;  // none: now
  };
  // An older or unreadable time gives way to the current one. A future time gains 1 ms:
  // 23:59:59.999 on the last day of 2999 carries over into the year 3000, and .123456 is first cut
  // to .123 and then becomes .124.
  const Case cases[] = {
      {"no decision yet", std::nullopt, std::nullopt},
      {"an older decision", "2001-02-03T04:05:06.789Z", std::nullopt},
      {"an unreadable time", "yesterday", std::nullopt},
      {"a decision in the future is beaten by 1 ms", "2999-12-31T23:59:59.999Z", "3000-01-01T00:00:00.000Z"},
      {"finer digits are cut to the millisecond first", "2999-01-01T00:00:00.123456Z", "2999-01-01T00:00:00.124Z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string peer = "decided-" + std::to_string(n++);
    if (c.previous) decide(peer, safety::key_fingerprint(kOldKey), true, *c.previous);
    ASSERT_TRUE(safety::record_verification_decision(db(), peer, kNewKey, false)) << c.what;
    const auto recorded = decision(peer);
    EXPECT_EQ(recorded.key_fp, safety::key_fingerprint(kNewKey)) << c.what;
    EXPECT_FALSE(recorded.verified) << c.what;
    if (c.expected) {
      EXPECT_EQ(recorded.decided_at, *c.expected) << c.what;
    } else {
      auto at = api::parse_rfc3339_millis(recorded.decided_at);
      ASSERT_TRUE(at) << recorded.decided_at;
      EXPECT_GE(*at, before) << c.what;
      EXPECT_LE(*at, system_clock::now()) << c.what;
      EXPECT_EQ(recorded.decided_at.size(), 24u) << recorded.decided_at;
    }
    // The unreadable time is left out because text order means nothing for it: "yesterday" sorts
    // after any time that starts with a digit.
    if (c.previous && api::parse_rfc3339_millis(*c.previous)) {
      EXPECT_GT(recorded.decided_at, *c.previous) << c.what;
    }
  }
  // Two decisions within one millisecond still sort in the order they were made.
  ASSERT_TRUE(safety::record_verification_decision(db(), "quick", kNewKey, true));
  // The second decision may be made in the same millisecond as this one. It then takes this time
  // plus 1 ms, so the strict comparison holds however fast the test runs.
  const auto first = decision("quick").decided_at;
  ASSERT_TRUE(safety::record_verification_decision(db(), "quick", kNewKey, false));
  EXPECT_GT(decision("quick").decided_at, first);

  // The last time the text can carry leaves no later one: refused, the decision kept.
  decide("last", safety::key_fingerprint(kOldKey), true, "9999-12-31T23:59:59.999Z");
  // One millisecond more would need the year 10000. Its fifth digit breaks the fixed width, and as
  // text it would sort before 9999, so an error is the only answer that keeps the order.
  auto refused = safety::record_verification_decision(db(), "last", kNewKey, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(decision("last").verified);
}

TEST_F(safety_decisions, AKeyChangeAnswersADecisionThatVouchedForAnotherKey) {
  const std::string old_fp = safety::key_fingerprint(kOldKey);
  const std::string new_fp = safety::key_fingerprint(kNewKey);
  struct Case {
    const char* what;
    // The mark of the pin that was replaced. It is passed in because the stored row no longer has
    // it once the new key is written.
    bool old_pin_verified;
    std::optional<std::pair<std::string, bool>> decision;
    bool writes_decision;  // a "not verified" decision for the new key
    bool mark_after;
  };
  // The first two cases had a verified contact whose new key nobody vouched for, so a "not
  // verified" decision is written for the new key. The next two had nothing to withdraw and write
  // nothing. In the last one the decision already names the new key, so it stays and turns the
  // mark on.
  const Case cases[] = {
      {"verified for the old key", true, std::pair{old_fp, true}, true, false},
      {"verified pin without any decision", true, std::nullopt, true, false},
      {"unverified pin without any decision", false, std::nullopt, false, false},
      {"a decision that says not verified", false, std::pair{old_fp, false}, false, false},
      {"verified for exactly the new key", false, std::pair{new_fp, true}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string peer = "changed-" + std::to_string(n++);
    pin(peer, kNewKey, false);  // the batch already stored the new key, unverified
    // A fixed time in the past, so a decision written now differs from it and one left alone still
    // carries it.
    const std::string at = "2020-01-01T00:00:00.000Z";
    if (c.decision) decide(peer, c.decision->first, c.decision->second, at);
    auto followed = safety::reconcile_decision_after_key_change(db(), peer, kNewKey, c.old_pin_verified);
    ASSERT_TRUE(followed) << c.what;
    auto after = safety::load_verification_record(db(), peer);
    ASSERT_TRUE(after);
    if (c.writes_decision) {
      ASSERT_TRUE(*after) << c.what;
      EXPECT_EQ((*after)->key_fp, new_fp) << c.what;
      EXPECT_FALSE((*after)->verified) << c.what;
      EXPECT_NE((*after)->decided_at, at) << c.what;
    } else if (c.decision) {
      EXPECT_EQ((*after)->decided_at, at) << c.what << ": the decision stays as it was";
    } else {
      EXPECT_FALSE(*after) << c.what;
    }
    // Each pin starts unverified, so the true mark in the last case has to come from this call,
    // which applies the kept decision to the new pin.
    EXPECT_EQ(verified_mark(peer), c.mark_after) << c.what;
  }
}

TEST_F(safety_decisions, NoticesComeByDetectionTimeThenId) {
  // Rows are inserted directly so that each detection time can be chosen. The two key blobs are
  // fillers, as the listing returns only the id, the peer and the time.
  auto notice = [&](const char* peer, const char* at) {
    ASSERT_TRUE(db().execute("INSERT INTO key_change_notice (peer_user_id, old_account_id_pub, new_account_id_pub, "
                             "detected_at) VALUES (?1, x'01', x'02', ?2)",
                             {std::string_view(peer), std::string_view(at)}));
  };
  // The ids follow the order of insertion into an empty table, so moving these lines changes the
  // ids expected below.
  notice("u2", "2026-03-01T00:00:00.000Z");  // id 1
  notice("u3", "2026-02-01T00:00:00.000Z");  // id 2
  notice("u2", "2026-02-01T00:00:00.000Z");  // id 3, the same time as id 2
  notice("u4", "2026-01-01T00:00:00.000Z");  // id 4, not asked for
  auto listed = safety::query_key_change_notices(db(), {"u2", "u3", "u2", "nobody"});
  ASSERT_TRUE(listed) << listed.error().display();
  // Ids 2 and 3 share the earliest time among the peers asked for and are ordered by id. Id 1
  // comes last despite being the lowest, because its time is a month later, and asking for u2
  // twice does not repeat its notices.
  EXPECT_EQ(*listed, (std::vector<safety::KeyChangeNotice>{{2, "u3", "2026-02-01T00:00:00.000Z"},
                                                           {3, "u2", "2026-02-01T00:00:00.000Z"},
                                                           {1, "u2", "2026-03-01T00:00:00.000Z"}}));
  auto none = safety::query_key_change_notices(db(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An id that is not UTF-8 cannot be written as JSON: the listing says so instead of failing late.
  auto refused = safety::query_key_change_notices(db(), {std::string("\xff\xfe")});
  ASSERT_FALSE(refused);
  // Only the start of the message is compared, since the rest is the detail of the failed
  // encoding.
  EXPECT_EQ(refused.error().display().rfind("encode peer ids: ", 0), 0u) << refused.error().display();
}

}  // namespace

}  // namespace venlox::engine::testing
