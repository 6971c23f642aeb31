// The transparency checks end to end against the in-process testbed's stand-in log, signed in
// as u1: the account-key audits of u1 and of a contact it pinned, and the own-build check of a
// release, with the log's key set missing or foreign, its key untrusted, a proof missing and
// the whole log unreachable. The testbed's request log shows what each check asked for.
#include <gtest/gtest.h>

#include <fstream>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/program_digest.hpp"
#include "venlox/engine/safety/contact_pins.hpp"
#include "venlox/engine/transparency/account_key_audit.hpp"
#include "venlox/engine/transparency/build_check.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::engine::testing {

namespace {

namespace tl = transparency;
using nlohmann::ordered_json;

// The helpers reach the testbed's state through on_server_thread and copy out what a test needs.
// The usual order is to list keys or append records, publish, pin a contact where a pin matters,
// and only then run a check, because a check reads the published tree and not the leaves waiting
// to be signed.
class TransparencyLogTest : public MlsTestbedTest {
 protected:
  // The base class is set up first because testbed_ is used straight after it. The root and log
  // keys are read back as hex from the running log, so settings() pins the keys this testbed holds
  // and not fixed ones. base_url_ ends in a slash, and the checks put their paths behind it, as in
  // /tlog/v1/key-set.json.
  void SetUp() override {
    MlsTestbedTest::SetUp();
    testbed_.on_server_thread([&](testbed::Server& s) {
      // u1's identity reaches the log as the seeding route hands it on.
      testbed::log_account_identity(s.state(), kMlsUser);
      root_key_ = testbed::tlog_hex(s.state().tlog->root.public_key);
      log_key_ = testbed::tlog_hex(s.state().tlog->log.public_key);
    });
    base_url_ = "http://127.0.0.1:" + std::to_string(testbed_.server().http_port()) + "/tlog/";
  }

  // A build that trusts this log in both ways: by a table row naming the served key, without an
  // expiry, and by the root that signs its key sets. Each call returns a fresh value, so a test
  // can alter its copy, as the one that swaps trust_table[0].public_key does.
  tl::LogSettings settings() const {
    return tl::LogSettings{.base_url = base_url_,
                           .trust_table = {{.key_id = log_key_.substr(0, 16), .public_key = log_key_, .expires_at_ms = {}}},
                           .roots = {root_key_},
                           .extra_pinned = std::nullopt};
  }

  // Until this has run, appended leaves have no signed head above them and an account audit ends
  // as Unavailable.
  void publish() {
    testbed_.on_server_thread([](testbed::Server& s) { testbed::publish_every_tree(s.state()); });
  }
  // The service lists `key` for `user` at `version`, and the log appends it as the service does.
  void list_key(const std::string& user, const crypto::Bytes& key, std::int64_t version, bool logged = true) {
    // The account entry is stored before the log call, since log_account_identity is given only
    // the user and takes the key from the state. A second call for a user replaces the service's
    // entry, while the log gains a further leaf: two calls for u2 leave versions 1 and 2 in its
    // history. With `logged` false the service alone moves, which is how the two are made to
    // disagree.
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().ds.accounts[user] = core::AccountStatus{.user_id = user, .identity_version = version, .email = std::nullopt,
                                                        .username = std::nullopt, .account_id_pub = api::base64_encode(key)};
      if (logged) testbed::log_account_identity(s.state(), user);
    });
  }
  // Replaces the served key set by one a stranger signed. Nothing puts the old one back, so later
  // checks in the same test meet the foreign set too.
  void foreign_key_set() {
    testbed_.on_server_thread([](testbed::Server& s) {
      s.state().tlog->key_set = *testbed::tlog_key_set(*s.state().tlog, testbed::TlogKeySetSigner::stranger, 1, std::nullopt);
    });
  }
  void answer_always(std::string path, unsigned status) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer, .path = path,
                                              .uses_left = std::nullopt, .status = status, .body = "{}"});
    });
  }
  // ASSERT_TRUE returns from the function it stands in, here the lambda. A failed insert is
  // therefore recorded as a fatal failure, but the test that called pin() still runs on.
  void pin(const std::string& peer, const crypto::Bytes& key, std::int64_t version) {
    under_db_lock(state(), [&](core::db::Connection& db) { ASSERT_TRUE(safety::insert_first_pin(db, peer, key, version)); });
  }
  // The log's paths asked for since the mark, in order.
  std::vector<std::string> log_requests_since(std::uint64_t mark) {
    // Filled on the server thread and read here afterwards, which relies on on_server_thread
    // having finished the work when it returns. Requests outside /tlog/ are dropped, so the
    // testbed's other traffic cannot disturb an exact comparison.
    std::vector<std::string> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(mark)) {
        const std::string path = entry["path"];
        if (path.starts_with("/tlog/")) out.push_back(path);
      }
    });
    return out;
  }
  std::uint64_t request_mark() {
    // Ends as the sequence number of the newest entry, or 0 for an empty log. It relies on the
    // entries coming in rising order, and on entries_since(mark) leaving out the entry that
    // carries the mark itself; otherwise the last request of an earlier check would be counted
    // with the next one.
    std::uint64_t mark = 0;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) mark = entry["seq"].get<std::uint64_t>();
    });
    return mark;
  }
  // Counts the leaves appended so far, published or not, so it equals the signed tree size only if
  // nothing was appended since the last publish. The tree must exist, because the result of find
  // is dereferenced directly.
  std::size_t leaf_count(std::string_view tree) {
    std::size_t count = 0;
    testbed_.on_server_thread([&](testbed::Server& s) { count = s.state().tlog->trees.find(tree)->second.leaves.size(); });
    return count;
  }

  // Two levels of failure come back from here. An error means the command itself could not run,
  // for instance when signed out; trouble with the log is a successful result whose status and
  // reason describe it. Tests therefore assert the result first and the status after it.
  core::CoreResult<tl::PeerKeyAudit> peer_audit(const std::string& peer, tl::LogSettings with) {
    return run(tl::peer_account_key_audit(handle(), std::move(with), peer));
  }
  core::CoreResult<tl::SelfKeyAudit> self_audit(tl::LogSettings with) {
    return run(tl::self_account_key_audit(handle(), std::move(with), kMlsUser));
  }

  std::string base_url_;
  std::string root_key_;
  std::string log_key_;
};

using transparency_account_audit = TransparencyLogTest;
using transparency_release_check = TransparencyLogTest;

// Each key is one byte repeated, so the three differ and are easy to tell apart in a failure. The
// audits only compare them, and nothing is signed with them. Their 1312 bytes become 2624 hex
// digits in the reports.
const crypto::Bytes kPeerKey(1312, 0x21);
const crypto::Bytes kPeerOtherKey(1312, 0x22);
const crypto::Bytes kOwnNextKey(1312, 0x31);

// One run through the self audit's states, where each step builds on the log the step before it
// left behind: no head, version 1 published, the service ahead at version 2, then a different key
// published at version 2.
TEST_F(transparency_account_audit, TheSelfAuditFollowsWhatTheLogPublishes) {
  // u1's first key was logged when the service took it, but no head is signed yet.
  auto before = self_audit(settings());
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->status, tl::AuditStatus::Unavailable);
  EXPECT_EQ(before->reason, tl::reason(tl::ReasonKind::LogUnreachable));
  EXPECT_TRUE(before->detail.starts_with("verifying the account-key log failed: ")) << before->detail;
  // A check that could not be completed carries no report, so that a caller cannot take an empty
  // history for a verified one.
  EXPECT_FALSE(before->report);

  publish();
  auto published = self_audit(settings());
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(published->status, tl::AuditStatus::Ok) << published->detail;
  EXPECT_EQ(published->detail, "your account key is correctly published at version 1");
  EXPECT_EQ(published->my_identity_version, 1);
  // SetUp logged u1's own account key, the one derived from kMlsAccountSeed, so the service and
  // the log agree here at version 1.
  EXPECT_EQ(published->my_account_id_pub, core::lowercase_hex(public_key_of(kMlsAccountSeed)));
  ASSERT_TRUE(published->report);
  EXPECT_TRUE(published->report->chain_valid);
  ASSERT_EQ(published->report->keys.size(), 1u);
  EXPECT_TRUE(published->report->keys[0].included);
  // Holds because nothing was appended between publish() and the audit.
  EXPECT_EQ(published->report->sth_tree_size, leaf_count("account-keys"));

  // The service moves on to version 2 before the log publishes it: not yet an alarm.
  list_key(kMlsUser, kOwnNextKey, 2, /*logged=*/false);
  // The service now says version 2 while the newest leaf is version 1. The keys differ as well,
  // but a local version above the published one is settled as Pending before any key is compared.
  auto ahead = self_audit(settings());
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->status, tl::AuditStatus::Pending) << ahead->detail;
  EXPECT_EQ(ahead->detail, "your current key version 2 is not in the published log yet (newest published is version 1) "
                           "\u2014 the log publishes daily");

  // The log then publishes another key at version 2 than the service lists.
  list_key(kMlsUser, kPeerOtherKey, 2);
  publish();
  // This must follow the logged call, because the log takes whatever key the service lists at that
  // moment. Afterwards the log holds kPeerOtherKey at version 2 and the service lists kOwnNextKey
  // at version 2: equal versions with unequal keys, which is the SelfDifferentKey alarm.
  list_key(kMlsUser, kOwnNextKey, 2, /*logged=*/false);
  auto different = self_audit(settings());
  ASSERT_TRUE(different);
  EXPECT_EQ(different->status, tl::AuditStatus::Alarm);
  EXPECT_EQ(different->reason, (tl::AuditReason{.kind = tl::ReasonKind::SelfDifferentKey, .version = 2}));

  // An id the service lists no key for fails the command itself.
  auto nobody = run(tl::self_account_key_audit(handle(), settings(), "u-nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().display(), "no account_id_pub for user u-nobody");
}

// The audit's two inputs are moved separately: the pin in the local database and the history in
// the log. The pin is first missing, then equal to the published key, then changed to a key the
// log does not have.
TEST_F(transparency_account_audit, ThePeerAuditComparesThePinWithThePublishedHistory) {
  list_key("u2", kPeerKey, 1);
  publish();
  auto unpinned = peer_audit("u2", settings());
  ASSERT_TRUE(unpinned) << unpinned.error().display();
  // Without a pin there is nothing to compare, which is Pending and not an alarm, even though u2's
  // key is already published.
  EXPECT_EQ(unpinned->status, tl::AuditStatus::Pending);
  EXPECT_EQ(unpinned->pinned_identity_version, std::nullopt);

  pin("u2", kPeerKey, 1);
  // Taken after the unpinned audit, which asked the log for the same paths, so that only the
  // pinned audit's requests are compared below.
  const auto mark = request_mark();
  auto pinned = peer_audit("u2", settings());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->status, tl::AuditStatus::Ok) << pinned->detail;
  EXPECT_EQ(pinned->detail, "the key you pinned for this peer is correctly published");
  EXPECT_EQ(pinned->pinned_identity_version, 1);
  ASSERT_TRUE(pinned->report);
  EXPECT_EQ(pinned->report->user_id, "u2");
  ASSERT_EQ(pinned->report->keys.size(), 1u);
  EXPECT_EQ(pinned->report->keys[0].account_id_pub, core::lowercase_hex(kPeerKey));
  // A proof is asked for by tree size and then by leaf index. u2's leaf was appended last, so its
  // index is the size minus one: in a tree of two leaves the path would end in 2/1.json. The
  // comparison is exact, so an additional, missing or reordered request fails the test.
  const auto size = std::to_string(leaf_count("account-keys"));
  const auto index = std::to_string(leaf_count("account-keys") - 1);
  // One key set, the key document twice, the head, the entries and the peer's one proof.
  EXPECT_EQ(log_requests_since(mark),
            (std::vector<std::string>{"/tlog/v1/key-set.json", "/tlog/v1/account-keys/public_key.json",
                                      "/tlog/v1/account-keys/public_key.json", "/tlog/v1/account-keys/sth/latest.json",
                                      "/tlog/v1/account-keys/entries.json",
                                      "/tlog/v1/account-keys/proof/inclusion/" + size + "/" + index + ".json"}));

  // The service shows another key the log never saw; the re-pin follows it.
  under_db_lock(state(), [&](core::db::Connection& db) { ASSERT_TRUE(safety::repin_changed_key(db, "u2", kPeerOtherKey, 2)); });
  // The pin now holds kPeerOtherKey at version 2, while u2's only leaf is kPeerKey at version 1.
  // No published entry carries the pinned key, so the answer is an alarm and not a wait for the
  // next publish.
  auto absent = peer_audit("u2", settings());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, tl::AuditStatus::Alarm);
  EXPECT_EQ(absent->reason, tl::reason(tl::ReasonKind::PeerKeyAbsent));
  EXPECT_EQ(absent->pinned_identity_version, 2);

  // Dropping the database connection is what the audit takes for being signed out. It comes last
  // because the pin is read through that connection. The result is an error and not a status,
  // since the command cannot start.
  state().db()->connection.reset();
  auto signed_out = peer_audit("u2", settings());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(core::core_error_to_string(signed_out.error()), "core_error:not_signed_in: Not signed in");
}

// The key set and the trust table are two separate ways to trust the served key. Losing the first
// is harmless while the second names the key, but a key set that is present and signed by an
// unknown root raises an alarm even if the table would be enough.
TEST_F(transparency_account_audit, AMissingKeySetLeavesTheTableAndAForeignOneRaisesTheAlarm) {
  list_key("u2", kPeerKey, 1);
  publish();
  pin("u2", kPeerKey, 1);
  // Covers one request only, so the audit after the next step gets the key set that
  // foreign_key_set() stored.
  answer_once("/tlog/v1/key-set.json", 404, R"({"error":"not_found"})");
  auto without = peer_audit("u2", settings());
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, tl::AuditStatus::Ok) << without->detail;

  foreign_key_set();
  auto foreign = peer_audit("u2", settings());
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, tl::AuditStatus::Alarm);
  EXPECT_EQ(foreign->reason, tl::reason(tl::ReasonKind::LogKeySetUnattributed));
  // The detail carries the key set's own reason in brackets; the report repeats it as its first
  // violation in a wording of its own, checked below.
  EXPECT_NE(foreign->detail.find("(the served key set is not signed by any root this build pins)"), std::string::npos)
      << foreign->detail;
  ASSERT_TRUE(foreign->report);
  EXPECT_FALSE(foreign->report->chain_valid);
  ASSERT_FALSE(foreign->report->violations.empty());
  EXPECT_EQ(foreign->report->violations.front(),
            "the log serves a key set this verifier cannot attribute to its pinned root (the served key set is not "
            "signed by any root this build pins); refusing to treat the log as verified");

  // A build that pins nothing cannot even accept the served key document.
  auto unpinned = peer_audit("u2", tl::LogSettings{.base_url = base_url_, .trust_table = {}, .roots = {}, .extra_pinned = {}});
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(unpinned->status, tl::AuditStatus::Unavailable);
  EXPECT_EQ(unpinned->detail, "verifying the account-key log failed: malformed bundle: served public_key.json does not "
                              "match the pinned log key \u2014 refusing to trust the served log");
  // The variable's key lets the document through; the trust table still holds nothing.
  auto extra = peer_audit("u2", tl::LogSettings{.base_url = base_url_, .trust_table = {}, .roots = {}, .extra_pinned = log_key_});
  ASSERT_TRUE(extra);
  // The foreign key set is still being served here, yet the answer is LogKeyUnpinned and not
  // LogKeySetUnattributed: having nothing to trust is decided before the key set's reason is
  // looked at. extra_pinned helps to accept the key document but never counts as trust.
  EXPECT_EQ(extra->status, tl::AuditStatus::Unavailable);
  EXPECT_EQ(extra->reason, tl::reason(tl::ReasonKind::LogKeyUnpinned));
}

// u2's pinned key at version 2 is fully proven, and only the older leaf lacks its proof. The audit
// still raises the alarm, because the history is judged as a whole before the pin is compared with
// it.
TEST_F(transparency_account_audit, ALeafWithoutAProofIsListedButNotIncluded) {
  list_key("u2", kPeerKey, 1);
  list_key("u2", kPeerOtherKey, 2);
  publish();
  pin("u2", kPeerOtherKey, 2);
  const auto size = leaf_count("account-keys");
  // u2's two leaves are the last two of the tree, so version 1 sits at size minus two. With three
  // leaves this is the path ending in 3/1.json. The override must use the size read after the last
  // append, or it would match no request.
  answer_once("/tlog/v1/account-keys/proof/inclusion/" + std::to_string(size) + "/" + std::to_string(size - 2) + ".json", 404,
              R"({"error":"not_found"})");
  auto audit = peer_audit("u2", settings());
  ASSERT_TRUE(audit);
  ASSERT_TRUE(audit->report);
  ASSERT_EQ(audit->report->keys.size(), 2u);
  EXPECT_FALSE(audit->report->keys[0].included);
  EXPECT_TRUE(audit->report->keys[1].included);
  // found only says that the log lists keys for the user, so it stays true although the chain is
  // not valid.
  EXPECT_TRUE(audit->report->found);
  EXPECT_FALSE(audit->report->chain_valid);
  EXPECT_EQ(audit->status, tl::AuditStatus::Alarm);
  EXPECT_EQ(audit->reason, tl::reason(tl::ReasonKind::HistoryInvalid));
  EXPECT_EQ(audit->detail, "key version 1 (seq " + std::to_string(audit->report->keys[0].seq) +
                               ") is not provably included in the signed account tree");
}

TEST_F(transparency_account_audit, AnUnreachableLogIsAnAnswerForBothAudits) {
  list_key("u2", kPeerKey, 1);
  publish();
  pin("u2", kPeerKey, 1);
  // Lasting, because two audits follow and each of them makes its own requests.
  answer_always("/tlog/*", 503);
  auto peer = peer_audit("u2", settings());
  auto self = self_audit(settings());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(self);
  // The two audits are different types, so the members they share are gathered into tuples and
  // checked by one loop. The key set is refused with 503 too, but the failure that is reported is
  // the one for the public key.
  for (const auto& [status, why, detail, report] :
       {std::tuple{peer->status, peer->reason, peer->detail, peer->report.has_value()},
        std::tuple{self->status, self->reason, self->detail, self->report.has_value()}}) {
    EXPECT_EQ(status, tl::AuditStatus::Unavailable);
    EXPECT_EQ(why, tl::reason(tl::ReasonKind::LogUnreachable));
    EXPECT_EQ(detail, "could not fetch the log's public key: Network error: 503 Service Unavailable");
    EXPECT_FALSE(report);
  }
  // The pinned version comes from the local database, so it is filled in even when the log gives
  // no answer.
  EXPECT_EQ(peer->pinned_identity_version, 1);
  EXPECT_EQ(tl::to_json(*peer).dump(),
            R"({"status":"unavailable","detail":"could not fetch the log's public key: Network error: 503 Service Unavailable",)"
            R"("reason":{"kind":"log_unreachable"},"peer_user_id":"u2","pinned_identity_version":1,"key_rotated":false,"report":null})");
}

// ---- the release check ----

std::string binary_record(const std::string& tag, const std::string& layer, const std::string& payload,
                          const std::string& artifact, const std::string& platform = "linux") {
  // The text that becomes a leaf of the binaries tree. ordered_json keeps the members in the order
  // written here. The commit is forty times 'a' while kIdentity has forty times 'b', and the
  // release is still verified: the commit is reported but takes no part in the comparison.
  return ordered_json{{"release_tag", tag},
                      {"commit", std::string(40, 'a')},
                      {"platform", platform},
                      {"arch", "x86_64"},
                      {"bundle", "appimage"},
                      {"artifact_name", "Venlox.AppImage"},
                      {"layer", layer},
                      {"payload_sha256", payload},
                      {"artifact_sha256", artifact},
                      {"toolchain", {{"rustc", ""}, {"node", "20"}, {"pnpm", "9"}, {"runner_image", "r"}, {"source_date_epoch", 1}}},
                      {"provenance_uri", "https://example.test/p"}}
      .dump();
}

class BuildFileFixture {
 public:
  explicit BuildFileFixture(const std::filesystem::path& dir) : path_(dir / "Venlox.AppImage") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
    // a named variable still open on the next line, the digest could be taken over an incomplete
    // file.
    std::ofstream(path_) << std::string(20'000, 'v');  // more than two reading blocks
    digest_ = *core::file_sha256_hex(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& digest() const { return digest_; }

 private:
  std::filesystem::path path_;
  std::string digest_;
};

const tl::BuildIdentity kIdentity{.version = "9.9.9", .commit = std::string(40, 'b'), .release_tag = "v9.9.9"};

// The tree holds one record of another release and two of v9.9.9. The file's digest stands in the
// payload record marked windows, and that verifies this AppImage: the layer and the digest decide,
// not the platform.
TEST_F(transparency_release_check, TheRunningBundleIsFoundAmongItsReleasesPayloads) {
  const BuildFileFixture file(dir_);
  testbed_.on_server_thread([&](testbed::Server& s) {
    auto& log = *s.state().tlog;
    testbed::tlog_append(log, "binaries", "binaries", binary_record("v9.9.8", "payload", std::string(64, '1'), std::string(64, '1')));
    testbed::tlog_append(log, "binaries", "binaries", binary_record("v9.9.9", "payload", file.digest(), file.digest(), "windows"));
    testbed::tlog_append(log, "binaries", "binaries", binary_record("v9.9.9", "signed", file.digest(), std::string(64, '2')));
  });
  publish();
  auto verified = run(tl::verify_own_build(handle(), settings(), kIdentity,
                                           tl::BuildFile{.path = file.path(), .kind = tl::FingerprintKind::AppImage}));
  EXPECT_EQ(verified.status, tl::BuildStatus::Verified) << verified.detail;
  EXPECT_EQ(verified.my_payload_sha256, file.digest());
  EXPECT_EQ(verified.version, "9.9.9");
  EXPECT_EQ(verified.commit, kIdentity.commit);
  ASSERT_TRUE(verified.report);
  EXPECT_EQ(verified.report->artifacts.size(), 2u) << "only the release's own records";
  EXPECT_TRUE(verified.report->chain_valid);

  // The same release checked for a running executable: no exe record, nothing to compare.
  auto executable = run(tl::verify_own_build(handle(), settings(), kIdentity,
                                             tl::BuildFile{.path = file.path(), .kind = tl::FingerprintKind::Executable}));
  // The v9.9.9 records are of the payload and signed layers. An executable is compared with exe
  // records only, so there is no basis for a Mismatch and the check reports that it cannot tell.
  EXPECT_EQ(executable.status, tl::BuildStatus::Unavailable);
  EXPECT_EQ(executable.reason, tl::release_reason(tl::ReasonKind::BuildNoFingerprint, "v9.9.9"));

  // Another release's tag is not published yet.
  auto later = run(tl::verify_own_build(handle(), settings(),
                                        tl::BuildIdentity{.version = "10.0.0", .commit = std::nullopt, .release_tag = "v10.0.0"},
                                        tl::BuildFile{.path = file.path(), .kind = tl::FingerprintKind::AppImage}));
  EXPECT_EQ(later.status, tl::BuildStatus::Pending) << later.detail;
  EXPECT_EQ(later.commit, std::nullopt);
}

// The build is hashed before the first request. If that fails, the log is left alone, since no
// answer from it could be compared with anything.
TEST_F(transparency_release_check, AnUnreadableBuildAsksTheLogNothing) {
  const auto mark = request_mark();
  const auto missing = dir_ / "no-such.AppImage";
  auto answer = run(tl::verify_own_build(handle(), settings(), kIdentity,
                                         tl::BuildFile{.path = missing, .kind = tl::FingerprintKind::AppImage}));
  EXPECT_EQ(answer.status, tl::BuildStatus::Unavailable);
  EXPECT_EQ(answer.reason, tl::reason(tl::ReasonKind::BuildUnreadable));
  EXPECT_EQ(answer.detail, "could not open " + missing.string() + " for hashing: No such file or directory");
  EXPECT_EQ(answer.my_payload_sha256, "");
  EXPECT_FALSE(answer.report);
  // A caller that could not find its own file passes the failure text in place of a BuildFile, and
  // that text becomes the detail unchanged.
  auto unlocated = run(tl::verify_own_build(handle(), settings(), kIdentity, std::unexpected(std::string("no path"))));
  EXPECT_EQ(unlocated.detail, "no path");
  EXPECT_EQ(log_requests_since(mark), std::vector<std::string>{});
}

// In all three cases the key is refused after two requests, the key set and the key document.
// Neither the head, the entries nor any proof is fetched.
TEST_F(transparency_release_check, TheServedKeyIsJudgedBeforeTheTreeIsDownloaded) {
  const BuildFileFixture file(dir_);
  testbed_.on_server_thread([&](testbed::Server& s) {
    testbed::tlog_append(*s.state().tlog, "binaries", "binaries", binary_record("v9.9.9", "payload", file.digest(), file.digest()));
  });
  publish();
  const tl::BuildFile bundle{.path = file.path(), .kind = tl::FingerprintKind::AppImage};
  const std::vector<std::string> judged_only = {"/tlog/v1/key-set.json", "/tlog/v1/binaries/public_key.json"};

  // Another key pinned, and no key set to authorise the served one.
  auto other = settings();
  // The root's key stands in as a real key that is not the one served. The key set has to be
  // missing as well, because a key named by a verified key set is trusted whatever the table says.
  other.trust_table[0].public_key = root_key_;
  answer_once("/tlog/v1/key-set.json", 404, R"({"error":"not_found"})");
  auto mark = request_mark();
  auto untrusted = run(tl::verify_own_build(handle(), other, kIdentity, bundle));
  EXPECT_EQ(untrusted.status, tl::BuildStatus::Mismatch);
  EXPECT_EQ(untrusted.reason, tl::reason(tl::ReasonKind::LogKeyUntrusted));
  EXPECT_EQ(untrusted.detail, tl::untrusted_key_text(log_key_, other.trust_table));
  // The digest is filled in although the key was refused, because hashing the file comes first.
  EXPECT_EQ(untrusted.my_payload_sha256, file.digest());
  EXPECT_FALSE(untrusted.report);
  EXPECT_EQ(log_requests_since(mark), judged_only);

  // Nothing pinned at all.
  answer_once("/tlog/v1/key-set.json", 404, R"({"error":"not_found"})");
  mark = request_mark();
  auto unpinned = run(tl::verify_own_build(handle(), tl::LogSettings{.base_url = base_url_}, kIdentity, bundle));
  EXPECT_EQ(unpinned.status, tl::BuildStatus::Unavailable);
  // An account audit with nothing pinned already stops at the served key document; here the key is
  // fetched and then judged, which gives LogKeyUnpinned.
  EXPECT_EQ(unpinned.reason, tl::reason(tl::ReasonKind::LogKeyUnpinned));
  EXPECT_EQ(log_requests_since(mark), judged_only);

  // A key set the build's root did not sign.
  foreign_key_set();
  mark = request_mark();
  // settings() names the served key in its table, and the check still fails: a key set from an
  // unknown signer outweighs a matching table row.
  auto foreign = run(tl::verify_own_build(handle(), settings(), kIdentity, bundle));
  EXPECT_EQ(foreign.status, tl::BuildStatus::Mismatch);
  EXPECT_EQ(foreign.reason, tl::reason(tl::ReasonKind::LogKeySetUnattributed));
  EXPECT_EQ(foreign.detail, tl::unattributed_detail("the served key set is not signed by any root this build pins"));
  EXPECT_EQ(log_requests_since(mark), judged_only);
}

TEST_F(transparency_release_check, ARecordWithoutAFetchableProofBreaksTheRelease) {
  const BuildFileFixture file(dir_);
  testbed_.on_server_thread([&](testbed::Server& s) {
    auto& log = *s.state().tlog;
    testbed::tlog_append(log, "binaries", "binaries", binary_record("v9.9.9", "payload", file.digest(), file.digest()));
    testbed::tlog_append(log, "binaries", "binaries", binary_record("v9.9.9", "exe", file.digest(), std::string(64, '3')));
  });
  publish();
  // The binaries tree has two leaves, and index 1 is the exe record, so its proof is the one at
  // 2/1. The payload record at index 0 keeps its proof.
  answer_always("/tlog/v1/binaries/proof/inclusion/2/1.json", 404);
  auto answer = run(tl::verify_own_build(handle(), settings(), kIdentity,
                                         tl::BuildFile{.path = file.path(), .kind = tl::FingerprintKind::AppImage}));
  // The AppImage's own record matches and is included, but a single unproven record of the release
  // makes the report invalid, and that is decided before digests are compared.
  EXPECT_EQ(answer.status, tl::BuildStatus::Mismatch);
  EXPECT_EQ(answer.reason, tl::reason(tl::ReasonKind::ReleaseLogInvalid));
  EXPECT_EQ(answer.detail, "artifact `Venlox.AppImage` (Exe) is not provably included in the signed binaries tree");
  ASSERT_TRUE(answer.report);
  ASSERT_EQ(answer.report->artifacts.size(), 2u);
  EXPECT_TRUE(answer.report->artifacts[0].included);
  EXPECT_FALSE(answer.report->artifacts[1].included);

  // The log unreachable: the release check's own failure text.
  answer_always("/tlog/*", 503);
  auto unreachable = run(tl::verify_own_build(handle(), settings(), kIdentity,
                                              tl::BuildFile{.path = file.path(), .kind = tl::FingerprintKind::AppImage}));
  EXPECT_EQ(unreachable.status, tl::BuildStatus::Unavailable);
  EXPECT_EQ(unreachable.reason, tl::reason(tl::ReasonKind::LogUnreachable));
  // The account audits put "Network error: " before the same status; this text does not have it.
  EXPECT_EQ(unreachable.detail, "could not fetch the binaries log's public key: 503 Service Unavailable");
}

}  // namespace

}  // namespace venlox::engine::testing
