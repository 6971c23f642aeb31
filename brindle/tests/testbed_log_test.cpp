// The verifier against the testbed's stand-in log: the whole chain of trust for one user's
// account-key leaves, from the key set under the testbed's root to the tenant rule, and the
// refusals a lying log earns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brindle/audits.hpp"
#include "brindle/documents.hpp"
#include "brindle/fetch.hpp"
#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"
#include "signing_device.hpp"
#include "test_keys.hpp"
#include "testbed_fixture.hpp"
#include "venlox/api/codec.hpp"

namespace {

using nlohmann::json;
namespace tb = venlox::testbed::testing;

// What one audit of the account-key tree found for one user.
struct UserAudit {
  std::optional<brindle::VerifierError> failure;  // the run ended early
  // Also cleared when the served key set could not be attributed, even if the head's signature
  // checked out.
  bool head_verified = false;
  std::vector<brindle::AccountKeyLeaf> leaves;  // the user's, ordered by seq
  // Runs parallel to leaves: included[i] is the inclusion result for leaves[i].
  std::vector<bool> included;
  // Refusals by the chain rule in leaf order, with the key-set warning, if there is one, placed
  // ahead of them.
  std::vector<std::string> violations;
};

// Gives each test its own running testbed and takes the root and log keys it reports as the pins.
// Tests change what the log serves through the `/_test/` endpoints, publish, and then judge the
// outcome through audit, which chains the verifier's own calls from key set to tenant rule.
class TestbedLog : public ::testing::Test {
 protected:
  // The keys are fetched over HTTP, so the testbed has to be running before they are read.
  TestbedLog() {
    testbed_.run();
    const auto keys = json::parse(tb::get(testbed_.http_url("/_test/tlog/keys")).body);
    root_key_ = keys["root_key"].get<std::string>();
    log_key_ = keys["log_key"].get<std::string>();
  }

  // A failed ASSERT returns from this helper only; the calling test records the failure and
  // carries on.
  void publish() { ASSERT_EQ(tb::post_json(testbed_.http_url("/_test/tlog/publish"), json::object()).status, 200); }

  // The key set under the testbed's root: the keys it authorises, or why it was not attributed.
  std::pair<std::vector<std::string>, std::optional<std::string>> key_set(brindle::LogHttpAgent& agent,
                                                                        const std::string& base) {
    // Fetching, decoding and the signature check can each fail, and each failure returns no keys
    // together with a reason. audit does not stop on that reason: it goes on with the pinned keys
    // and reports it at the end.
    auto text = brindle::fetch_text(agent, brindle::key_set_url(base));
    if (!text) return {{}, text.error().text()};
    auto statement = venlox::api::read_wire_text<brindle::KeySetStatement>(*text);
    if (!statement) return {{}, "key set is not readable: " + statement.error().text()};
    if (!brindle::accept_key_set(*statement, root_key_)) {
      return {{}, "the served key set is not signed by any root this build pins"};
    }
    return {brindle::authorised_log_keys(*statement, brindle::kAccountKeysLabel, brindle::unix_time_ms()),
            std::nullopt};
  }

  // An empty `pinned` stands for the testbed's own log key, while a given list replaces it, which
  // lets a test leave the log key unpinned. Failing to get a trusted key document, the head or the
  // entries ends the run with `failure` set; a bad key set or a missing proof does not.
  UserAudit audit(const std::string& user, std::vector<std::string> pinned = {}) {
    if (pinned.empty()) pinned = {log_key_};
    UserAudit out;
    auto agent = brindle::log_http_agent(std::nullopt);
    EXPECT_TRUE(agent);
    const std::string base = brindle::log_base(testbed_.http_url("/tlog/"));
    const std::string tree = brindle::tree_base(base, brindle::kAccountKeysTree);
    // One reading serves both the expiry check on the served keys and the later head check, so a
    // key cannot expire between the two.
    const auto now = brindle::unix_time_ms();
    const auto [authorised, unattributed] = key_set(*agent, base);

    auto doc = brindle::fetch_public_key_doc(*agent, brindle::public_key_url(tree));
    // The comma operator stores the error first and then yields `out`, so an early return carries
    // the failure with head_verified still false and the lists still empty.
    if (!doc) return out.failure = doc.error(), out;
    // A served key counts if it is pinned or if the key set authorises it. This comes before the
    // head is fetched, so a log with no acceptable key is refused whatever else it serves.
    auto trusted = brindle::trusted_served_keys(*doc, now, pinned, authorised);
    if (!trusted) return out.failure = brindle::VerifierError::malformed_bundle(trusted.error()), out;
    auto head = brindle::fetch_sth(*agent, brindle::latest_sth_url(tree));
    if (!head) return out.failure = head.error(), out;
    auto entries = brindle::fetch_entries(*agent, brindle::entries_url(tree));
    if (!entries) return out.failure = entries.error(), out;

    brindle::LogBundle bundle;
    bundle.public_key = trusted->primary;
    bundle.keys = brindle::other_keys(trusted->keys, trusted->primary);
    bundle.heads = {*head};
    bundle.entries = *entries;
    bundle.tenants = {std::string(brindle::kAccountKeyTenant)};
    auto leaves = brindle::user_leaves(*entries, user);
    // The chain rule depends on the order of appends, so the leaves are put in seq order rather
    // than left in tree order. Each leaf keeps its tree index beside it, because the proof request
    // and the inclusion check go by that index.
    std::stable_sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    for (const auto& [index, leaf] : leaves) {
      // The proof is asked for at the head's own tree size, since a proof for another size does
      // not count towards inclusion. If the fetch fails the run goes on without that proof, and
      // the leaf is left for check_inclusion to judge.
      auto proof = brindle::fetch_inclusion_proof(*agent, brindle::inclusion_proof_url(tree, head->tree_size, index));
      if (proof) bundle.proved.push_back({(*entries)[index], *proof});
    }
    const auto verified = brindle::verify_bundle_head(bundle, now, brindle::kAccountKeysLabel);
    out.head_verified = verified.signature_valid;
    brindle::EntryLog chain;
    chain.register_validator(std::string(brindle::kAccountKeyTenant), brindle::account_key_validator);
    for (const auto& [index, leaf] : leaves) {
      out.leaves.push_back(leaf);
      out.included.push_back(verified.check_inclusion(*entries, index));
      // A refused leaf is noted and the loop continues, so one bad leaf does not hide the findings
      // on those after it.
      if (auto appended = chain.append(brindle::account_key_entry(leaf)); !appended) {
        out.violations.push_back(appended.error().text());
      }
    }
    // This has to come after the loop and the head check: it puts its warning in front of the
    // violations already gathered and clears head_verified. Without a reason it changes nothing.
    brindle::note_unattributed_key_set(unattributed, out.head_verified, out.violations);
    return out;
  }

  tb::SigningDevice ada_{"u-ada", "d-ada"};
  // As long as an ML-DSA-44 public key. It is the account's first key, and later the key in the
  // leaf that repeats version 2.
  std::vector<std::uint8_t> first_key_ = std::vector<std::uint8_t>(1312, 0x11);
  tb::InProcessTestbed testbed_;
  std::string root_key_;
  std::string log_key_;
};

TEST_F(TestbedLog, SignedInAccountRotatedAndALyingLog) {
  // A signed-in account without an identity yet establishes its first one.
  const json account = {{"user_id", ada_.user_id}, {"identity_version", 0}};
  // The doubled braces make `sessions` a JSON object from session name to user id; the request
  // below presents that name in its X-Venlox-Session header.
  ASSERT_EQ(tb::post_json(testbed_.http_url("/_test/ds/seed"), {{"accounts", {account}},
                                                                {"devices", {ada_.seed_record()}},
                                                                {"sessions", {{"session-ada", ada_.user_id}}}})
                .status,
            200);
  // Of these fields only account_id_pub is compared later: it is sent here as base64 and must come
  // back in the leaf as hex.
  const json envelope = {{"account_id_pub", venlox::api::base64_encode(first_key_)},
                         {"salt", venlox::api::base64_encode(std::vector<std::uint8_t>(32, 1))},
                         {"nonce", venlox::api::base64_encode(std::vector<std::uint8_t>(12, 2))},
                         {"wrapped_key", venlox::api::base64_encode(std::vector<std::uint8_t>(48, 3))}};
  const auto established = tb::http_call({.method = "POST",
                                          .url = testbed_.http_url("/v1/auth/establish-identity"),
                                          .body = envelope.dump(),
                                          .headers = {"Content-Type: application/json", "X-Venlox-Session: session-ada"}});
  ASSERT_EQ(established.status, 200) << established.body;
  // Unserved until a publish.
  EXPECT_EQ(tb::get(testbed_.http_url("/tlog/v1/account-keys/sth/latest.json")).status, 404);
  publish();
  const auto first = audit(ada_.user_id);
  ASSERT_FALSE(first.failure) << first.failure->text();
  EXPECT_TRUE(first.head_verified);
  ASSERT_EQ(first.leaves.size(), 1u);
  // The account was seeded at version 0, so establishing an identity gives version 1, and the
  // rotation based on 1 then gives version 2.
  EXPECT_EQ(first.leaves[0].identity_version, 1u);
  EXPECT_EQ(first.leaves[0].account_id_pub, brindle::encode_hex(first_key_));
  // The service writes the leaf as the audit rebuilds it: compact, keys in declaration order.
  const auto served = brindle::read_entries(tb::get(testbed_.http_url("/tlog/v1/account-keys/entries.json")).body);
  ASSERT_TRUE(served && served->size() == 1);
  // The leaf hash is taken over the entry, so different spacing or key order would hash
  // differently even with equal field values.
  EXPECT_EQ((*served)[0], brindle::account_key_entry(first.leaves[0]));
  EXPECT_EQ(first.included, std::vector<bool>{true});
  EXPECT_TRUE(first.violations.empty());

  // A rotation publishes the second version after the first.
  const std::vector<std::uint8_t> second_key(1312, 0x22);
  const json rotate = {{"based_on_version", 1},
                       {"account_id_pub", venlox::api::base64_encode(second_key)},
                       {"salt", venlox::api::base64_encode(std::vector<std::uint8_t>(32, 1))},
                       {"nonce", venlox::api::base64_encode(std::vector<std::uint8_t>(12, 2))},
                       {"wrapped_key", venlox::api::base64_encode(std::vector<std::uint8_t>(48, 3))}};
  const auto rotated = tb::http_call(ada_.call(testbed_.http_url(""), "/v1/account/rotate-identity", rotate, tb::unix_now()));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  // Before the publish the log still serves one leaf.
  EXPECT_EQ(audit(ada_.user_id).leaves.size(), 1u);
  publish();
  const auto second = audit(ada_.user_id);
  ASSERT_FALSE(second.failure) << second.failure->text();
  EXPECT_TRUE(second.head_verified);
  ASSERT_EQ(second.leaves.size(), 2u);
  EXPECT_LT(second.leaves[0].seq, second.leaves[1].seq);
  EXPECT_EQ(second.leaves[1].identity_version, 2u);
  EXPECT_EQ(second.leaves[1].account_id_pub, brindle::encode_hex(second_key));
  EXPECT_EQ(second.included, (std::vector<bool>{true, true}));
  EXPECT_TRUE(second.violations.empty());

  // A leaf repeating version 2 breaks the chain rule.
  const std::int64_t old_seq = second.leaves[1].seq;
  // The higher seq sorts the repeat behind both genuine leaves, so the rule has already accepted
  // version 2 and blames the newcomer. The gap of 5 draws no complaint of its own, as the expected
  // list holds the duplicate alone.
  const std::int64_t new_seq = old_seq + 5;
  const auto repeat = brindle::account_key_leaf_data({ada_.user_id, 2, brindle::encode_hex(first_key_), new_seq});
  // This puts the leaf into the tree through a test endpoint, without a rotation request, to play
  // a log that publishes something the account never did.
  ASSERT_EQ(tb::post_json(testbed_.http_url("/_test/tlog/append"),
                          {{"tree", "account-keys"}, {"tenant", "account-key"},
                           {"data", std::string(repeat.begin(), repeat.end())}})
                .status,
            200);
  publish();
  const auto repeated = audit(ada_.user_id);
  ASSERT_FALSE(repeated.failure) << repeated.failure->text();
  // Inclusion still holds for all three: the log does contain the bad leaf, and a sound proof says
  // nothing about whether its content obeys the tenant rule.
  EXPECT_EQ(repeated.included, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(repeated.violations,
            std::vector<std::string>{fmt::format("tenant `account-key` invariant violated: duplicate identity_version "
                                                 "for user `{}`: version 2 at seq {} conflicts with seq {}",
                                                 ada_.user_id, new_seq, old_seq)});

  // A key document naming another key is refused outright.
  const brindle_test::TestKey stranger(77);
  // The override answers one request, which the next audit uses up. The audit after that meets the
  // log's own key document again; if it still saw the stranger's key, the head signed by the log
  // key would not verify.
  ASSERT_EQ(tb::post_json(testbed_.http_url("/_test/override"),
                          {{"path", "/tlog/v1/account-keys/public_key.json"}, {"status", 200}, {"times", 1},
                           {"body", {{"public_key", stranger.hex()}}}})
                .status,
            200);
  const auto overridden = audit(ada_.user_id);
  ASSERT_TRUE(overridden.failure);
  EXPECT_EQ(overridden.failure->text(),
            "malformed bundle: served public_key.json does not match the pinned log key — refusing to trust the "
            "served log");
  // With only a stranger pinned, the key set the root signed still vouches for the log key.
  const auto through_key_set = audit(ada_.user_id, {stranger.hex()});
  EXPECT_FALSE(through_key_set.failure) << through_key_set.failure->text();
  EXPECT_TRUE(through_key_set.head_verified);
}

TEST_F(TestbedLog, HttpsTrustsOnlyTheBuiltInRoots) {
  // The testbed's certificate is its own, signed by no public authority: refused before any
  // document is read.
  auto agent = brindle::log_http_agent(std::nullopt);
  ASSERT_TRUE(agent);
  const std::string url = brindle::key_set_url(brindle::log_base(testbed_.https_url("/tlog")));
  const auto text = brindle::fetch_text(*agent, url);
  ASSERT_FALSE(text);
  // The prefix is fixed up to and including the URL, while the rest is only searched for
  // `certificate`, leaving the remaining wording free.
  EXPECT_TRUE(text.error().text().starts_with("http error: GET " + url + ": ")) << text.error().text();
  EXPECT_NE(text.error().text().find("certificate"), std::string::npos) << text.error().text();
}

// Takes the key set through two states: signed by a stranger, then signed by the root but expired.
// The first is checked step by step for the exact refusal and then through audit for its effect on
// a whole run.
TEST_F(TestbedLog, KeySetSignedByAStrangerIsNotAttributed) {
  EXPECT_EQ(tb::post_json(testbed_.http_url("/_test/tlog/key-set"), {{"signed_by", "stranger"}}).status, 200);
  auto agent = brindle::log_http_agent(std::nullopt);
  ASSERT_TRUE(agent);
  const std::string base = brindle::log_base(testbed_.http_url("/tlog"));
  const auto text = brindle::fetch_text(*agent, brindle::key_set_url(base));
  ASSERT_TRUE(text) << text.error().text();
  const auto statement = venlox::api::read_wire_text<brindle::KeySetStatement>(*text);
  ASSERT_TRUE(statement) << statement.error().text();
  // Fetch and decode have both succeeded by now, so the signature is the sole ground for refusal.
  // The text here is more precise than the fixed sentence key_set reports for the same case.
  const auto refused = brindle::accept_key_set(*statement, root_key_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid key-set statement: key-set signature does not verify");

  // The audit goes on with the pinned key alone, and the warning heads its findings.
  const json account = {{"user_id", "u-bo"}, {"identity_version", 1},
                        {"account_id_pub", venlox::api::base64_encode(first_key_)}};
  ASSERT_EQ(tb::post_json(testbed_.http_url("/_test/ds/seed"), {{"accounts", {account}}}).status, 200);
  publish();
  const auto run = audit("u-bo");
  ASSERT_FALSE(run.failure) << run.failure->text();
  // The served log key is still the pinned one, so the run completes, but an unattributed key set
  // is enough to withhold the verified mark.
  EXPECT_FALSE(run.head_verified);
  ASSERT_EQ(run.violations.size(), 1u);
  EXPECT_TRUE(run.violations[0].starts_with("the log serves a key set this verifier cannot attribute to its pinned "
                                            "root (the served key set is not signed by any root this build pins)"));

  // Re-signed by the root, with an expiry already past: accepted, but it authorises no one.
  const auto past = brindle::unix_time_ms() - 1000;
  ASSERT_EQ(tb::post_json(testbed_.http_url("/_test/tlog/key-set"), {{"signed_by", "root"}, {"not_after_ms", past}})
                .status,
            200);
  const auto renewed = venlox::api::read_wire_text<brindle::KeySetStatement>(
      *brindle::fetch_text(*agent, brindle::key_set_url(base)));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(brindle::accept_key_set(*renewed, root_key_));
  // Signature and expiry are judged by separate calls: the root's signature is accepted although
  // the statement has run out, and the expiry shows only here, as an empty list. In key_set this
  // case would give no keys and no reason, hence no warning.
  EXPECT_TRUE(brindle::authorised_log_keys(*renewed, brindle::kAccountKeysLabel, brindle::unix_time_ms()).empty());
}

}  // namespace
