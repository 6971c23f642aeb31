// The judgement of a stored App approval on this device: one case per refusal the checks
// give, in their order (a failing check spares the reads after it), the leaf search, the
// refusal vocabulary, and the device's own sources: no unlocked account, no stored group, an
// audit that cannot run.
#include <functional>

#include "../../support/logged_state_fixture.hpp"
#include "bot_app_fixture.hpp"
#include "venlox/app_manifest/approval.hpp"

namespace venlox::engine::bots {
namespace {

using namespace app_fixtures;
namespace manifest = app_manifest;

// Flattens an outcome into one string so that a case can state what it expects as plain text. A
// CoreError becomes "error: " and its message, an accepted approval becomes "verified", and a
// refusal becomes its code, a colon and its text, so the three can't be mistaken for one another
// in a comparison.
std::string outcome_text(const core::CoreResult<ApprovalOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().display();
  if (std::holds_alternative<VerifiedApp>(*outcome)) return "verified";
  const auto& refusal = std::get<ApprovalCheckError>(*outcome);
  return std::string(approval_refusal_code(refusal)) + ": " + approval_check_error_text(refusal);
}

// Starts from an approval that verifies and bends as little of it as a case needs, so the refusal
// points to a single check. The expected text says which check spoke, and the read counts pin its
// place: the record and its manifest first, then the leaf and the group's scheme, the identity
// with its certificate, the signature, the audit, and last the roster. Moving a check changes a
// count here even if its text stays the same.
TEST(BotAppChecks, EachRefusalComesFromItsCheck) {
  const Approver approver;
  const auto key = signing_key(approver.device_seed);
  // A well-formed key from a seed other than the approver's 0x42 bytes, so a record signed with it
  // is readable and fails only when the signature is checked.
  const auto stranger_key = signing_key(crypto::Bytes(32, 0x77));
  const std::string echo = echo_manifest_text();
  // The same manifest with other white space and key order hashes the same.
  const std::string reordered =
      R"({"version":"1.0.0","name":"echo","description":"Says back the line it is given","triggers":["commands","mentions"],)"
      R"("read":{"events":["created"],"history":0,"channels":["*"]},"actions":["post","reply"],)"
      R"("commands":[{"arg_hint":"<text>","description":"Repeat a line in the channel","name":"echo"}]})";
  // Valid JSON with another version and fewer fields, so it gets as far as the hash comparison and
  // fails there, not in parsing.
  const std::string changed = R"({"name":"echo","version":"1.0.1","read":{"channels":["*"]}})";
  // The capital E breaks the rule for `name`. The case using it also puts this text's own hash
  // into the approval, since otherwise the mismatch would be reported first.
  const std::string rule_breaking = R"({"name":"Echo","version":"1.0.0"})";

  // The three hooks default to doing nothing, so a case names only what it changes. They act at
  // different moments: change_approval before signing, change_wire on the stored form after
  // signing, change_sources on what the device knows.
  struct Case {
    std::string why;
    std::function<void(manifest::AppApproval&)> change_approval = [](manifest::AppApproval&) {};
    std::function<void(core::AppApprovalWire&)> change_wire = [](core::AppApprovalWire&) {};
    std::function<void(SetSources&)> change_sources = [](SetSources&) {};
    std::string outcome;
    // Counts the reads that follow the leaf lookup, so 3 means the checks ran to the end and 1
    // means they stopped after the identity. 0 means the leaf lookup was the last read, and -1
    // means that even the leaf was not asked for.
    int reads_after_leaf = 3;  // identity, audit, roster
    // Null stands for the approver's own device key; the pointer must outlive the loop, which
    // holds for a local of this test.
    const crypto::mldsa::SigningKey* signer = nullptr;
  };
  // The shared start of the roster refusals; each case adds the reason and the closing
  // parenthesis.
  const std::string not_admin = "not_admin: the approver is not a current admin of the group (";
  std::vector<Case> cases;
  cases.push_back({.why = "a good approval", .outcome = "verified"});
  // The approval still carries the hash of the original text while the wire serves the reordered
  // one, so this passes only if hashing ignores layout and key order.
  cases.push_back({.why = "the manifest served in other white space and key order",
                   .change_wire = [&](auto& w) { w.manifest = reordered; },
                   .outcome = "verified"});
  // The version is changed before signing, so the signature is good and the refusal comes from
  // reading the record alone.
  cases.push_back({.why = "version 2",
                   .change_approval = [](auto& a) { a.v = 2; },
                   .outcome = "malformed: malformed approval: unsupported version 2",
                   .reads_after_leaf = -1});
  // Verification is asked for installation b1 in group g1, so a correctly signed approval naming
  // b2 must not be taken over from elsewhere.
  cases.push_back({.why = "another installation",
                   .change_approval = [](auto& a) { a.installation_id = "b2"; },
                   .outcome = "wrong_installation: the approval is for another installation",
                   .reads_after_leaf = -1});
  // The installation id stays b1 here, which shows that the bot's user id is compared as well and
  // not inferred from the installation.
  cases.push_back({.why = "another bot",
                   .change_approval = [](auto& a) { a.bot_user_id = "b2"; },
                   .outcome = "wrong_installation: the approval is for another installation",
                   .reads_after_leaf = -1});
  cases.push_back({.why = "another group",
                   .change_approval = [](auto& a) { a.group_id = "g2"; },
                   .outcome = "wrong_installation: the approval is for another installation",
                   .reads_after_leaf = -1});
  // The signed record keeps seq 1 while the wire says 2. The two must agree, or a stored approval
  // could be presented under a newer number than the one that was signed.
  cases.push_back({.why = "stored under the next sequence number",
                   .change_wire = [](auto& w) { w.seq = 2; },
                   .outcome = "wrong_installation: the approval is for another installation",
                   .reads_after_leaf = -1});
  cases.push_back({.why = "a manifest value changed",
                   .change_wire = [&](auto& w) { w.manifest = changed; },
                   .outcome = "manifest_mismatch: the manifest served with the approval is not the approved one",
                   .reads_after_leaf = -1});
  // The empty outcome is a marker that sends this case to the looser comparison in the loop,
  // because the rest of the message is the JSON parser's wording.
  cases.push_back({.why = "a manifest that is no JSON",
                   .change_wire = [](auto& w) { w.manifest = "{nope"; },
                   .outcome = "",  // only the prefix is fixed here; checked below
                   .reads_after_leaf = -1});
  // With the hash recomputed over the rule-breaking text, the hash comparison passes and the
  // manifest's own rules are what refuse it.
  cases.push_back({.why = "a manifest that hashes right but breaks a rule",
                   .change_approval = [&](auto& a) { a.manifest_hash = manifest_hash_of(rule_breaking); },
                   .change_wire = [&](auto& w) { w.manifest = rule_breaking; },
                   .outcome = "malformed: malformed approval: `name` \"Echo\" is not valid: lowercase letters, digits "
                              "and '-', 1 to 64 characters, starting with a letter or digit",
                   .reads_after_leaf = -1});
  // The manifest asks for history 0 and the actions post and reply. The approval now grants 30
  // days and adds react to post, so two excesses are reported in one detail, joined by "; ", while
  // post is not mentioned.
  cases.push_back({.why = "grants wider than the manifest",
                   .change_approval =
                       [](auto& a) {
                         a.grants.history = 30;
                         a.grants.actions.insert(manifest::ActionKind::react);
                       },
                   .outcome = "widened_grants: the approval grants more than the manifest asks for: grants are wider "
                              "than the manifest: history of 30 days exceeds `read.history` (0 days); action `react` is "
                              "not in `actions`",
                   .reads_after_leaf = -1});
  // The leaf lookup is still made and counted once; it returns nothing, and no later source is
  // asked.
  cases.push_back({.why = "no unlocked account (no group to look in)",
                   .change_sources = [](auto& s) { s.group.reset(); },
                   .outcome = "approver_not_in_group: the approving device is not in this host's view of the group",
                   .reads_after_leaf = 0});
  // The leaf keeps the approver's key and differs only in the device part, so the lookup must go
  // by identity and not by a matching key.
  cases.push_back({.why = "the approver's leaf is gone",
                   .change_sources = [&](auto& s) { s.group->leaf = leaf_of(0, "alice:d2", approver.device_key()); },
                   .outcome = "approver_not_in_group: the approving device is not in this host's view of the group",
                   .reads_after_leaf = 0});
  cases.push_back({.why = "a leaf of the user without a device part",
                   .change_sources = [&](auto& s) { s.group->leaf = leaf_of(0, "alice", approver.device_key()); },
                   .outcome = "approver_not_in_group: the approving device is not in this host's view of the group",
                   .reads_after_leaf = 0});
  // The leaf is found this time, yet the scheme is refused before the identity is read, hence no
  // reads after the leaf.
  cases.push_back({.why = "a group signing with Ed25519",
                   .change_sources = [](auto& s) { s.group->signature_scheme = 0x0807; },
                   .outcome = "uncertified_approver: the approving device is not certified: the group signs with "
                              "ED25519, not ML-DSA-44",
                   .reads_after_leaf = 0});
  // The directory is copied out, changed and put back. It holds a single user, so begin() is the
  // approver; without the account key nothing can vouch for the device certificate, and the checks
  // stop after the identity read.
  cases.push_back({.why = "a device whose certificate the pinned account key does not vouch for",
                   .change_sources =
                       [](auto& s) {
                         auto directory = *s.identity;
                         directory.users.begin()->second.account_id_pub = std::nullopt;
                         s.identity = directory;
                       },
                   .outcome = "uncertified_approver: the approving device is not certified: no account_id_pub",
                   .reads_after_leaf = 1});
  // One read after the leaf: the signature is judged once the device's certificate has been
  // accepted, and before the log or the roster is consulted.
  cases.push_back({.why = "a signature by another key",
                   .outcome = "bad_signature: the approval's signature does not verify",
                   .reads_after_leaf = 1,
                   .signer = &stranger_key});
  // Only this verdict stops the approval. The identity and the audit account for the two reads,
  // and the roster is no longer needed.
  cases.push_back({.why = "the log disagrees with the approver's key",
                   .change_sources = [](auto& s) { s.verdict = AuditVerdict::disagrees; },
                   .outcome = "transparency_alarm: the transparency log disagrees with the approver's account key",
                   .reads_after_leaf = 2});
  // An audit that could not run is no evidence against the key, so the checks go on to the roster
  // and all three reads happen.
  cases.push_back({.why = "an audit that cannot be evaluated passes",
                   .change_sources = [](auto& s) { s.verdict = AuditVerdict::cannot_evaluate; },
                   .outcome = "verified"});
  cases.push_back({.why = "nothing to compare yet passes",
                   .change_sources = [](auto& s) { s.verdict = AuditVerdict::nothing_to_compare; },
                   .outcome = "verified"});
  cases.push_back({.why = "a demoted approver",
                   .change_sources = [](auto& s) { s.roster = roster_with("alice", "member"); },
                   .outcome = not_admin + "roster: member, not admin)"});
  // Roles are compared exactly: "Admin" is not "admin", and the refusal reports such a role as a
  // plain member.
  cases.push_back({.why = "the role \"Admin\"",
                   .change_sources = [](auto& s) { s.roster = roster_with("alice", "Admin"); },
                   .outcome = not_admin + "roster: member, not admin)"});
  // The roster lists bob and carol, so alice's absence gives a different reason from a role that
  // is too low.
  cases.push_back({.why = "an approver who left the roster",
                   .change_sources = [](auto& s) { s.roster = roster_with("carol", "admin"); },
                   .outcome = not_admin + "roster: not a member)"});
  // The roster does list alice as admin, but it is marked as not authorized, and that flag
  // outweighs whatever members come with it.
  cases.push_back({.why = "a roster this user may not read",
                   .change_sources = [](auto& s) { s.roster = roster_with("alice", "admin", false); },
                   .outcome = not_admin + "cannot read the group's roster)"});

  // Approval, wire and sources are built anew for each case, so neither a change nor a read count
  // carries over into the next.
  for (const Case& c : cases) {
    manifest::AppApproval approval = echo_approval(approver, echo);
    c.change_approval(approval);
    // Signing comes after change_approval and before change_wire. In the other order, a changed
    // approval field would show up as a bad signature instead of the refusal the case is about.
    core::AppApprovalWire wire = stored(manifest::Approval{approval}, c.signer ? *c.signer : key, echo, 1);
    c.change_wire(wire);
    SetSources sources = sources_for(approver);
    c.change_sources(sources);
    const auto outcome = run_task(verify_stored_approval(sources, "g1", "b1", wire));
    const std::string text = outcome_text(outcome);
    if (c.outcome.empty()) {
      EXPECT_TRUE(text.starts_with("malformed: malformed approval: ")) << c.why << ": " << text;
      // The parser's wording is left open, but the message has to name the manifest file so that
      // the reader knows which part was malformed.
      EXPECT_NE(text.find(std::string(manifest::kManifestFileName)), std::string::npos) << c.why << ": " << text;
    } else {
      EXPECT_EQ(text, c.outcome) << c.why;
    }
    if (c.reads_after_leaf < 0) {
      EXPECT_EQ(sources.leaf_reads, 0) << c.why << ": a record refused on its own asks the device nothing";
    } else {
      EXPECT_EQ(sources.leaf_reads, 1) << c.why;
      // The sum doesn't say which sources were read, but the expected refusal does: a transparency
      // alarm with a sum of 2 can only have read the identity and the audit.
      EXPECT_EQ(sources.identity_reads + sources.audits + sources.roster_reads, c.reads_after_leaf) << c.why;
    }
    if (text == "verified") {
      const auto& verified = std::get<VerifiedApp>(*outcome);
      // In the reordered case this is the reordered text, so the result must carry what was served
      // and not a normalized form.
      EXPECT_EQ(verified.manifest_text, wire.manifest) << c.why << ": the text is kept as stored";
      EXPECT_EQ(verified.approval, manifest::Approval{approval}) << c.why;
    }
  }
}

// Covers the two kinds of approval, production and development. The kind on the wire must match
// the record, and each kind is signed under its own label, so a signature made for one can't be
// used for the other.
TEST(BotAppChecks, KindsAreCheckedAgainstTheWayTheyAreStored) {
  const Approver approver;
  const auto key = signing_key(approver.device_seed);
  const std::string echo = echo_manifest_text();
  const manifest::AppApproval production = echo_approval(approver, echo);
  // Shares the grants and manifest hash of the production approval, so a different result can only
  // come from the kind, not from the content.
  const manifest::DevApproval development{.approver_device_id = approver.device_id,
                                          .approver_user_id = approver.user_id,
                                          .bot_user_id = "b1",
                                          .developer_key = "dev-key",
                                          .grants = production.grants,
                                          .group_id = "g1",
                                          .installation_id = "b1",
                                          .issued_at = 5,
                                          .manifest_hash = production.manifest_hash,
                                          .seq = 1};
  core::AppApprovalWire production_as_development = stored(manifest::Approval{production}, key, echo, 1);
  // stored() derives the kind from the approval, so a disagreement has to be made by hand
  // afterwards.
  production_as_development.kind = core::StoredApprovalKind::development;
  core::AppApprovalWire as_development = stored(manifest::Approval{development}, key, echo, 1);
  core::AppApprovalWire garbled = as_development;
  // Characters outside the base64 alphabet make the record undecodable, which must end in a
  // refusal and not in an error to the caller.
  garbled.record = "not base64!";
  SetSources sources = sources_for(approver);
  EXPECT_EQ(outcome_text(run_task(verify_stored_approval(sources, "g1", "b1", production_as_development))),
            "wrong_kind: the approval is not of the kind it is stored as");
  EXPECT_EQ(outcome_text(run_task(verify_stored_approval(sources, "g1", "b1", as_development))), "verified")
      << "a development approval is checked under its own label";
  // Only the code is compared, because the detail after it is the decoder's wording.
  EXPECT_TRUE(outcome_text(run_task(verify_stored_approval(sources, "g1", "b1", garbled))).starts_with("malformed: "));
  // A development record signed under the production label does not verify.
  core::AppApprovalWire mislabelled = as_development;
  // Payload, key and wire kind are those of the development approval that just verified; the label
  // is the one difference, so the failure shows that the signature covers it.
  const std::string payload = manifest::approval_payload(manifest::Approval{development});
  mislabelled.record = manifest::write_signed_record(manifest::kAppApprovalLabel,
                                                     crypto::Bytes(payload.begin(), payload.end()), key);
  EXPECT_EQ(outcome_text(run_task(verify_stored_approval(sources, "g1", "b1", mislabelled))),
            "bad_signature: the approval's signature does not verify");
}

// Separates "refused" from "could not be judged": a failed identity read comes back as the error
// itself, with its kind kept, so that an outage is not reported as a bad approval.
TEST(BotAppChecks, AnIdentityThatCannotBeReadFailsTheCaller) {
  const Approver approver;
  const std::string echo = echo_manifest_text();
  SetSources sources = sources_for(approver);
  sources.identity = std::unexpected(core::CoreError::network("the service is out of reach"));
  const auto wire = stored(manifest::Approval{echo_approval(approver, echo)}, signing_key(approver.device_seed), echo, 1);
  const auto outcome = run_task(verify_stored_approval(sources, "g1", "b1", wire));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), core::CoreError::Kind::Network);
  // The audit and the roster come after the identity, so neither may be asked once that read has
  // failed.
  EXPECT_EQ(sources.audits + sources.roster_reads, 0);
}

TEST(BotAppChecks, TheApproverLeafIsTheFirstExactIdentity) {
  // Different keys let the test tell which leaf was picked. Their length is irrelevant, as nothing
  // is verified with them.
  const crypto::Bytes k1(4, 1), k2(4, 2), k3(4, 3);
  // The indexes have gaps, so a leaf's index differs from its place in the list: "alice:d1" with
  // index 3 stands at position 2. Returning the position instead of the index would fail.
  const std::vector<grovekit::Member> leaves = {leaf_of(0, "alice", k1), leaf_of(2, "alice:d1:x", k1),
                                                leaf_of(3, "alice:d1", k2), leaf_of(5, "alice:d1", k3),
                                                leaf_of(6, "Alice:d2", k1)};
  struct Case {
    std::string user, device;
    std::optional<std::uint32_t> index;
  };
  const Case cases[] = {
      {"alice", "d1", 3},       // of two equal identities the lower position
      {"alice", "d1:x", 2},     // the device part is everything after the first colon
      {"alice", "", std::nullopt},  // a leaf without a colon has no device part
      {"alice", "d2", std::nullopt},  // identities compare exactly
      {"Alice", "d2", 6},
      {"bob", "d1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_approver_leaf(leaves, c.user, c.device);
    ASSERT_EQ(found.has_value(), c.index.has_value()) << c.user << ":" << c.device;
    if (found) {
      EXPECT_EQ(found->index, *c.index);
      // Of the two "alice:d1" leaves the one at index 3 carries k2 and the one at 5 carries k3, so
      // the key confirms that the first was taken whole.
      EXPECT_EQ(found->signature_key, c.index == 5 ? k3 : (c.index == 3 ? k2 : k1));
    }
  }
}

TEST(BotAppChecks, EveryRefusalHasItsCodeAndText) {
  using K = ApprovalRefusalKind;
  // Pairs a refusal with its stable code and its text. The details are short fillers such as "x"
  // or "h1", which show where a detail lands in the sentence.
  struct Case {
    ApprovalCheckError error;
    std::string code, text;
  };
  const Case cases[] = {
      {{.kind = K::not_approved}, "not_approved", "no admin has approved an App for this installation yet"},
      {{.kind = K::malformed, .detail = "x"}, "malformed", "malformed approval: x"},
      {{.kind = K::wrong_kind}, "wrong_kind", "the approval is not of the kind it is stored as"},
      {{.kind = K::wrong_installation}, "wrong_installation", "the approval is for another installation"},
      {{.kind = K::approver_not_in_group}, "approver_not_in_group",
       "the approving device is not in this host's view of the group"},
      {{.kind = K::uncertified_approver, .detail = "why"}, "uncertified_approver",
       "the approving device is not certified: why"},
      {{.kind = K::bad_signature}, "bad_signature", "the approval's signature does not verify"},
      {{.kind = K::transparency_alarm}, "transparency_alarm",
       "the transparency log disagrees with the approver's account key"},
      {{.kind = K::not_admin, .detail = "r"}, "not_admin", "the approver is not a current admin of the group (r)"},
      {{.kind = K::manifest_mismatch}, "manifest_mismatch",
       "the manifest served with the approval is not the approved one"},
      {{.kind = K::widened_grants, .detail = "w"}, "widened_grants",
       "the approval grants more than the manifest asks for: w"},
      {{.kind = K::rolled_back, .served_seq = 3, .accepted_seq = 7}, "rolled_back",
       "the server served approval 3, older than approval 7 this host already accepted"},
      {{.kind = K::hash_mismatch, .detail = "h1", .other = "h2"}, "hash_mismatch",
       "this artifact's App hash h1 is not the approved h2"},
      {{.kind = K::developer_key_mismatch}, "developer_key_mismatch",
       "this build is not signed by the approved developer key"},
      {{.kind = K::bad_build_signature}, "bad_build_signature", "this build's developer signature does not verify"},
      {{.kind = K::build_widens, .detail = "b"}, "build_widens",
       "this build's manifest asks for more than was approved: b"},
      {{.kind = K::artifact_rolled_back}, "artifact_rolled_back",
       "this artifact is older than one this host already ran under the same approval"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approval_refusal_code(c.error), c.code);
    EXPECT_EQ(approval_check_error_text(c.error), c.text);
  }
  // Schemes a group might sign with instead of ML-DSA-44; the refusal has to name the scheme in
  // words, not by its number.
  const std::pair<std::uint16_t, std::string> schemes[] = {
      {0x0403, "ECDSA_SECP256R1_SHA256"}, {0x0503, "ECDSA_SECP384R1_SHA384"}, {0x0603, "ECDSA_SECP521R1_SHA512"},
      {0x0807, "ED25519"}, {0x0808, "ED448"}, {0x0905, "MLDSA65"}, {0x0906, "MLDSA87"}};
  for (const auto& [scheme, name] : schemes) {
    const auto refused = check_group_signature_scheme(scheme);
    // An assertion and not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(refused) << name;
    EXPECT_EQ(refused->detail, "the group signs with " + name + ", not ML-DSA-44");
  }
  // An empty result means that the scheme is accepted.
  EXPECT_FALSE(check_group_signature_scheme(kMlDsa44Scheme));
}

class BotAppDeviceSources : public engine::testing::LoggedStateTest {};

// Runs the device's own sources instead of the settable ones. The wire is a good approval, so the
// refusal comes from what the device lacks.
TEST_F(BotAppDeviceSources, NoUnlockedAccountOrNoStoredGroupFindsNoApprover) {
  const Approver approver;
  const std::string echo = echo_manifest_text();
  const auto wire = stored(manifest::Approval{echo_approval(approver, echo)}, signing_key(approver.device_seed), echo, 1);
  auto shared = state().shared_from_this();
  // This must run before open_database(), while no account is unlocked; afterwards the same call
  // would test the second situation.
  auto locked = device_approval_sources(shared, "alice");
  EXPECT_EQ(outcome_text(run(verify_stored_approval(*locked, "g1", "b1", wire))),
            "approver_not_in_group: the approving device is not in this host's view of the group");
  open_database();
  // The account is open now, but no group was stored in it. The result is the same refusal, not an
  // error.
  auto unlocked = device_approval_sources(shared, "alice");
  EXPECT_EQ(outcome_text(run(verify_stored_approval(*unlocked, "g1", "b1", wire))),
            "approver_not_in_group: the approving device is not in this host's view of the group")
      << "an account without the group's MLS state";
}

// Complements the table case in which cannot_evaluate passes: here the real audit produces that
// verdict, and the log keeps a trace of it.
TEST_F(BotAppDeviceSources, AnAuditThatCannotRunIsLoggedAndPasses) {
  auto shared = state().shared_from_this();
  // Without an unlocked account the audit cannot read the pinned key.
  EXPECT_EQ(run(audit_account_key_verdict(shared, "alice")), AuditVerdict::cannot_evaluate);
  const std::string log = log_text();
  const std::string line = "[bots] transparency audit of alice failed to run: ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and the last occurrence are at the same place, so the line was written exactly once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per audit";
}

}  // namespace
}  // namespace venlox::engine::bots
