// The transparency checks' pure halves: the served key set judged under the build's root,
// the served key judged against the trust table, the peer and self outcome tables, the build
// verdict, and the answers' written forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_keys.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/engine/transparency/account_key_audit.hpp"
#include "venlox/engine/transparency/build_check.hpp"
#include "venlox/engine/transparency/key_set.hpp"

namespace venlox::engine::testing {

namespace {

namespace tl = transparency;
using brindle_test::TestKey;

// A fixed clock handed to the judging functions, so that expiries can be set exactly one
// millisecond to either side of it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// A key set over `signers` (kept in the order given) signed by `signer`.
std::string signed_key_set(const TestKey& signer, std::vector<brindle::SignerEntry> signers,
                           std::optional<std::uint64_t> not_after = std::nullopt) {
  // The signature is made over the statement's signed bytes and filled in afterwards, so the other
  // fields must be final before that. The signers are not sorted here: a set in the wrong order
  // still gets a genuine signature, which lets a test show that it is refused for the order alone.
  brindle::KeySetStatement statement{.format_version = 1,
                                     .issued_at_ms = kNow - 1000,
                                     .not_after_ms = not_after,
                                     .signers = std::move(signers),
                                     .signature = {},
                                     .root_key_id = std::nullopt};
  statement.signature = signer.sign_hex(*brindle::key_set_signed_bytes(statement));
  return api::to_wire_json(statement).dump();
}

brindle::SignerEntry signer_of(const TestKey& key, std::vector<std::string> trees = {std::string(brindle::kAccountKeysLabel)},
                               std::optional<std::uint64_t> not_after = std::nullopt) {
  // The public key is written in upper case on purpose. The outcome is expected in lower case, so
  // a judge that passed the text through unchanged would fail.
  return brindle::SignerEntry{.key_id = key.id(), .public_key = brindle_test::upper(key.hex()), .trees = std::move(trees),
                              .not_after_ms = not_after};
}

// Asks one question of each served text: which keys may sign the account-keys tree now. The answer
// is either a list of keys without a reason or no keys with a reason, except when no set was
// fetched, where both are empty.
TEST(transparency_key_set, TheServedKeySetIsJudgedUnderTheBuildsRoot) {
  const TestKey root(1), stranger(2), log_a(3), log_b(4);
  // Signers are sorted by key id; the two log keys in both orders.
  const bool a_first = log_a.id() < log_b.id();
  // Binding by id keeps `first` the signer with the smaller one whatever ids the test keys turn
  // out to have. The list {first, second} is therefore in order and {second, first} is not.
  const TestKey& first = a_first ? log_a : log_b;
  const TestKey& second = a_first ? log_b : log_a;
  const std::vector<std::string> roots = {root.hex()};
  struct Case {
    const char* what;
    std::optional<std::string> served;
    std::vector<std::string> roots;
    tl::KeySetOutcome expected;
  };
  const std::string not_signed = "the served key set is not signed by any root this build pins";
  // In the second row `first` may sign account-keys and `second` only binaries, so asking for
  // account-keys gives `first` alone. Two kinds of refusal follow. A bad signer, a wrong order or
  // an empty root list all read as not signed by a pinned root. A set that verifies but has only
  // another tree's signer, or one that expired at kNow - 1, reads as authorising nobody.
  const Case cases[] = {
      {"none could be fetched: nothing attributed, nothing to explain", std::nullopt, roots, {}},
      {"signed by the root: the keys it authorises for the tree, lower-cased",
       signed_key_set(root, {signer_of(first), signer_of(second, {std::string(brindle::kBinariesLabel)})}), roots,
       {.keys = {first.hex()}, .reason = std::nullopt}},
      {"signed by a stranger", signed_key_set(stranger, {signer_of(first)}), roots, {.keys = {}, .reason = not_signed}},
      {"signers out of order, signed by the root", signed_key_set(root, {signer_of(second), signer_of(first)}), roots,
       {.keys = {}, .reason = not_signed}},
      {"a build without a root attributes nothing", signed_key_set(root, {signer_of(first)}), {},
       {.keys = {}, .reason = not_signed}},
      {"only another tree's signer",
       signed_key_set(root, {signer_of(first, {std::string(brindle::kBinariesLabel)})}), roots,
       {.keys = {}, .reason = "the key set verified but authorises no signer for this tree right now"}},
      {"its only signer expired", signed_key_set(root, {signer_of(first, {std::string(brindle::kAccountKeysLabel)}, kNow - 1)}),
       roots, {.keys = {}, .reason = "the key set verified but authorises no signer for this tree right now"}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> served;
    // The view points into the case's own string, which outlives the call. A missing set stays
    // nullopt, which is a different input from a text that cannot be read.
    if (c.served) served = *c.served;
    EXPECT_EQ(tl::key_set_outcome(served, c.roots, brindle::kAccountKeysLabel, kNow), c.expected) << c.what;
  }
  // format_version is text where a number belongs, so reading the set fails before any signature
  // is looked at. What follows the prefix is the reader's own message; the test only asks that
  // there is one, so its wording can change.
  const auto unreadable = tl::key_set_outcome(std::string_view("{\"format_version\":\"one\"}"), roots,
                                              brindle::kAccountKeysLabel, kNow);
  EXPECT_TRUE(unreadable.keys.empty());
  ASSERT_TRUE(unreadable.reason);
  EXPECT_TRUE(unreadable.reason->starts_with("key set is not readable: ")) << *unreadable.reason;
  EXPECT_GT(unreadable.reason->size(), std::string_view("key set is not readable: ").size());
}

// The table and the key set are alternatives: one of them naming the served key is enough. If
// neither does, the answer depends on whether anything was in force at all, which separates
// Untrusted from Unpinned.
TEST(transparency_key_set, TheServedKeyIsTrustedOnlyWhenAKeySetKeyOrAnUnexpiredTableRowNamesIt) {
  const std::string built_in = TestKey(5).hex();
  const std::string other = TestKey(6).hex();
  const tl::PinnedLogKey row{.key_id = built_in.substr(0, 16), .public_key = built_in, .expires_at_ms = std::nullopt};
  // One millisecond past its time, this row counts as if it were not there. As the only row, it
  // therefore leads to Unpinned and not to Untrusted.
  const tl::PinnedLogKey expired{.key_id = "", .public_key = built_in, .expires_at_ms = kNow - 1};
  // The empty key_id does no harm: the row is matched by its public key, and this one is expected
  // to be trusted.
  const tl::PinnedLogKey unexpired{.key_id = "", .public_key = built_in, .expires_at_ms = kNow + 1};
  struct Case {
    const char* what;
    std::string served;
    std::vector<tl::PinnedLogKey> table;
    std::vector<std::string> key_set;
    tl::KeyTrust expected;
  };
  // Where the key set names `other` and the table names the served key, the table is enough. The
  // last row cuts the served key to 2622 digits, so it is only the beginning of the pinned one; a
  // comparison by prefix would wrongly accept it.
  const Case cases[] = {
      {"no key set served, the built-in key served", built_in, {row}, {}, tl::KeyTrust::Trusted},
      {"the built-in key in upper case", brindle_test::upper(built_in), {row}, {}, tl::KeyTrust::Trusted},
      {"another key, no key set", other, {row}, {}, tl::KeyTrust::Untrusted},
      {"authorised signer differs, the table names the served key", built_in, {row}, {other}, tl::KeyTrust::Trusted},
      {"the key set names it, no table", other, {}, {other}, tl::KeyTrust::Trusted},
      {"the key set names another, no table", built_in, {}, {other}, tl::KeyTrust::Untrusted},
      {"the only row expired, no key set", built_in, {expired}, {}, tl::KeyTrust::Unpinned},
      {"a row in force until later", built_in, {unexpired}, {}, tl::KeyTrust::Trusted},
      {"nothing pinned at all", built_in, {}, {}, tl::KeyTrust::Unpinned},
      {"a prefix of the pinned key is not it", built_in.substr(0, 2622), {row}, {}, tl::KeyTrust::Untrusted},
  };
  for (const auto& c : cases) EXPECT_EQ(tl::served_key_trust(c.served, c.table, c.key_set, kNow), c.expected) << c.what;
}

// A key of more than twelve characters is shown as its first six, an ellipsis and its last four; a
// shorter one is shown whole. The count is in characters and not bytes, so that a cut cannot leave
// half of a UTF-8 sequence in the text.
TEST(transparency_key_set, TheUntrustedTextAbbreviatesEachKeyByCharacters) {
  const tl::PinnedLogKey a{.key_id = "", .public_key = "0123456789abcdef", .expires_at_ms = std::nullopt};
  const tl::PinnedLogKey b{.key_id = "", .public_key = "short", .expires_at_ms = std::nullopt};
  // Sixteen characters are cut to fedcba…3210, and "short" stays as it is. The table's keys are
  // listed in table order with commas between them.
  EXPECT_EQ(tl::untrusted_key_text("fedcba9876543210", {a, b}),
            "the log served public key fedcba\u20263210 but this build pins 012345\u2026cdef, short \u2014 refusing to "
            "trust the served tree");
  // Twelve characters is the longest text left whole, and an empty table is written as (none).
  EXPECT_EQ(tl::untrusted_key_text("aaaaaaaaaaaa", {}),
            "the log served public key aaaaaaaaaaaa but this build pins (none) \u2014 refusing to trust the served tree");
  // Thirteen characters, two of them two bytes long: the cut falls between characters.
  EXPECT_EQ(tl::abbreviate_key("\u00e9bcdefghijkl\u00e9"), "\u00e9bcdef\u2026jkl\u00e9");
  // Twelve characters in fourteen bytes stay whole.
  EXPECT_EQ(tl::abbreviate_key("\u00e9bcdefghijk\u00e9"), "\u00e9bcdefghijk\u00e9");
}

// Two lists with different uses: trust_table decides whether a served key is trusted, while
// pinned_keys_of gives the keys with which a served key document may be accepted. The variable
// adds to the second list only.
TEST(transparency_key_set, OnlyTheTableKeyAndTheVariablesPiecesArePinned) {
  const tl::BuiltInAnchors none{};
  EXPECT_TRUE(tl::settings_from(none).trust_table.empty()) << "a build without the operator's key pins nothing";
  EXPECT_TRUE(tl::settings_from(none).roots.empty());
  // The variable's value is split at the comma and the white space around each piece is dropped,
  // including the newline at the end. The table's key comes first in the result.
  tl::LogSettings settings{.base_url = "", .trust_table = {{.key_id = "", .public_key = "aa", .expires_at_ms = {}}},
                           .roots = {}, .extra_pinned = "bb, cc\n"};
  EXPECT_EQ(tl::pinned_keys_of(settings), (std::vector<std::string>{"aa", "bb", "cc"}));
  EXPECT_EQ(settings.trust_table.size(), 1u) << "the variable never reaches the trust table";
  // The byte 0xff cannot occur in UTF-8. Such a value is ignored as a whole and the table's key
  // remains, so a broken variable does not stop the check.
  settings.extra_pinned = std::string("\xff", 1);
  EXPECT_EQ(tl::pinned_keys_of(settings), (std::vector<std::string>{"aa"}));
}

// ---- the outcome tables ----

const std::string kLogKey = std::string(2624, 'a');
const std::string kPinned = std::string(2624, '1');
const std::string kOther = std::string(2624, '2');
const std::vector<tl::PinnedLogKey> kTable = {{.key_id = "aaaaaaaaaaaaaaaa", .public_key = kLogKey, .expires_at_ms = {}}};

// Marked as included, because these tables test what is concluded from a finished check and not
// the proofs themselves.
tl::PublishedAccountKey published(std::uint64_t version, std::int64_t seq, std::string key) {
  return tl::PublishedAccountKey{.identity_version = version, .seq = seq, .account_id_pub = std::move(key), .included = true};
}

// A check in which nothing is wrong: the chain is valid, the served key is the one in kTable, and
// the key set gives no reason to object. Tests start from it and spoil one thing, so a changed
// verdict can be traced to that change. The tree size and root are only carried along.
tl::AccountKeyCheck check_of(std::vector<tl::PublishedAccountKey> keys) {
  tl::AccountKeyCheck check;
  check.report = tl::AccountKeyReport{.user_id = "u2", .found = !keys.empty(), .sth_tree_size = 9, .root_hex = "ff",
                                      .keys = std::move(keys), .chain_valid = true, .violations = {}};
  check.served_key = kLogKey;
  return check;
}

// The three members that the peer and the self audit have in common, so that both tables can state
// their expectation in the same form. Comparing them together makes a failure show status, reason
// and detail at once.
struct Verdict {
  tl::AuditStatus status;
  std::optional<tl::AuditReason> reason;
  std::string detail;
  friend bool operator==(const Verdict&, const Verdict&) = default;
  // Lets the test library print a verdict in words. A verdict without a reason shows a dash in its
  // place.
  friend std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << tl::status_text(v.status) << " " << (v.reason ? tl::to_json(*v.reason).dump() : "-") << " " << v.detail;
  }
};

// The first four rows, shared by both audits: (check, table, expected).
struct TrustCase {
  const char* what;
  tl::AccountKeyCheck check;
  std::vector<tl::PinnedLogKey> table;
  Verdict expected;
};
// Five cases for four rows, since a failed chain is tried with and without a violation text. Both
// audits judge the log before they look at any key of the user, so the same expectations hold for
// a pin and for the device's own key.
std::vector<TrustCase> trust_cases() {
  std::vector<TrustCase> cases;
  // Left as it is, this check would pass the self audit, which is run against it with kPinned at
  // version 1. Each alarm below therefore comes from the one thing that is altered.
  auto fine = check_of({published(1, 0, kPinned)});
  auto untrusted = fine;
  untrusted.served_key = kOther;
  cases.push_back({"served key untrusted", untrusted, kTable,
                   {tl::AuditStatus::Alarm, tl::reason(tl::ReasonKind::LogKeyUntrusted), tl::untrusted_key_text(kOther, kTable)}});
  // The same good check with an empty table is Unavailable and not an alarm: a build that pins
  // nothing has no ground to accuse the log.
  cases.push_back({"nothing pinned", fine, {}, {tl::AuditStatus::Unavailable, tl::reason(tl::ReasonKind::LogKeyUnpinned),
                                                std::string(tl::kUnpinnedDetail)}});
  auto unattributed = fine;
  unattributed.key_set.reason = "the served key set is not signed by any root this build pins";
  // The chain is marked as failed too, with a violation of its own. The expected reason is still
  // the key set, which shows that this row is decided before the row for an invalid history.
  unattributed.report.chain_valid = false;
  unattributed.report.violations = {"the log serves a key set this verifier cannot attribute"};
  cases.push_back({"key set unattributed", unattributed, kTable,
                   {tl::AuditStatus::Alarm, tl::reason(tl::ReasonKind::LogKeySetUnattributed),
                    "the transparency log serves a key set this build cannot attribute to its pinned root (the served key "
                    "set is not signed by any root this build pins) \u2014 refusing to trust the log until that is explained"}});
  auto broken = fine;
  broken.report.chain_valid = false;
  // Only the first violation becomes the detail. The full list stays in the report.
  broken.report.violations = {"first problem", "second problem"};
  cases.push_back({"chain failed", broken, kTable,
                   {tl::AuditStatus::Alarm, tl::reason(tl::ReasonKind::HistoryInvalid), "first problem"}});
  auto silent = fine;
  // An invalid chain without a violation text must still raise the alarm, so a fixed sentence
  // takes the place of the missing one.
  silent.report.chain_valid = false;
  cases.push_back({"chain failed without a violation", silent, kTable,
                   {tl::AuditStatus::Alarm, tl::reason(tl::ReasonKind::HistoryInvalid),
                    "the published account-key chain failed verification"}});
  return cases;
}

// After the shared rows the order is: no pin, no history, pinned key absent, then present with or
// without a newer version. The first row that fits decides.
TEST(transparency_peer_outcome, EveryRowOfTheTable) {
  // Version 2 leaves room for published versions below and above the pin.
  const tl::PeerPin pin2{.account_id_pub = kPinned, .identity_version = 2};
  struct Case {
    const char* what;
    tl::AccountKeyCheck check;
    std::vector<tl::PinnedLogKey> table;
    std::optional<tl::PeerPin> pin;
    Verdict expected;
    bool rotated = false;
  };
  std::vector<Case> cases;
  // `rotated` is left out and so stays false: an audit that stops at the log's trust says nothing
  // about a rotation.
  for (auto& c : trust_cases()) cases.push_back({c.what, c.check, c.table, pin2, c.expected});
  cases.push_back({"no pin", check_of({published(2, 0, kPinned)}), kTable, std::nullopt,
                   {tl::AuditStatus::Pending, std::nullopt,
                    "you have not pinned this peer's key yet, so there is nothing to audit against"}});
  cases.push_back({"no history", check_of({}), kTable, pin2,
                   {tl::AuditStatus::Pending, std::nullopt,
                    "this peer has no published key history yet \u2014 the log publishes daily"}});
  // The listed key would match the pin, but found is false and wins. The self audit treats the
  // same input differently and does not look at found.
  auto unfound = check_of({published(2, 0, kPinned)});
  unfound.report.found = false;
  cases.push_back({"not found though listed", unfound, kTable, pin2,
                   {tl::AuditStatus::Pending, std::nullopt,
                    "this peer has no published key history yet \u2014 the log publishes daily"}});
  // Version 2 is published, but with another key. The peer audit searches the history for the
  // pinned key itself, so a matching version number does not help and the key counts as absent.
  cases.push_back({"pinned key absent", check_of({published(1, 0, kOther), published(2, 1, kOther)}), kTable, pin2,
                   {tl::AuditStatus::Alarm, tl::reason(tl::ReasonKind::PeerKeyAbsent),
                    "the key you pinned for this peer is ABSENT from the published log \u2014 the server showed you a key "
                    "it never published"}});
  // The pinned key stands at version 2 and the newest entry is version 3. Since 3 is above the
  // pinned 2, key_rotated is set, but the status stays Ok: the key was published, and a later
  // rotation is not a fault.
  cases.push_back({"rotated since", check_of({published(1, 0, kOther), published(2, 1, kPinned), published(3, 2, kOther)}),
                   kTable, pin2,
                   {tl::AuditStatus::Ok, std::nullopt,
                    "the key you pinned is in the published history; the peer has since rotated to a newer version (3)"},
                   true});
  // The pinned version is signed and the published one unsigned. Converted to unsigned, -1 would
  // become the largest value and look newer than 0; the comparison has to keep the sign for this
  // row to count as rotated.
  cases.push_back({"a negative pinned version is older than version 0", check_of({published(0, 0, kPinned)}), kTable,
                   tl::PeerPin{.account_id_pub = kPinned, .identity_version = -1},
                   {tl::AuditStatus::Ok, std::nullopt,
                    "the key you pinned is in the published history; the peer has since rotated to a newer version (0)"},
                   true});
  cases.push_back({"published as pinned, in another letter case", check_of({published(2, 0, brindle_test::upper(kPinned))}),
                   kTable, pin2, {tl::AuditStatus::Ok, std::nullopt, "the key you pinned for this peer is correctly published"}});
  for (const auto& c : cases) {
    const auto audit = tl::peer_audit_outcome(c.check, "u2", c.pin, c.table, kNow);
    // The brackets around the Verdict are needed because the macro would otherwise split its
    // braces at the commas.
    EXPECT_EQ((Verdict{audit.status, audit.reason, audit.detail}), c.expected) << c.what;
    EXPECT_EQ(audit.key_rotated, c.rotated) << c.what;
    EXPECT_EQ(audit.peer_user_id, "u2");
    // Copied from the pin in every row, also where the log was refused, and empty only where there
    // is no pin.
    EXPECT_EQ(audit.pinned_identity_version, c.pin ? std::optional(c.pin->identity_version) : std::nullopt) << c.what;
    // The report is handed on unchanged whatever the verdict is, so the user interface can show
    // the history behind an alarm.
    EXPECT_EQ(audit.report, c.check.report) << c.what;
  }
}

// Here only the newest published version counts, and it is compared with the local one first:
// below is Pending, above is an alarm. The keys are compared only when the versions are equal.
TEST(transparency_self_outcome, EveryRowOfTheTable) {
  struct Case {
    const char* what;
    tl::AccountKeyCheck check;
    std::vector<tl::PinnedLogKey> table;
    std::string local_key;
    std::int64_t local_version;
    Verdict expected;
  };
  std::vector<Case> cases;
  // Local version 1 with kPinned is what the good check publishes, so these rows fail through the
  // log's trust and nothing else.
  for (auto& c : trust_cases()) cases.push_back({c.what, c.check, c.table, kPinned, 1, c.expected});
  cases.push_back({"no history", check_of({}), kTable, kPinned, 1,
                   {tl::AuditStatus::Pending, std::nullopt,
                    "your key history is not in the published log yet \u2014 the log publishes daily, so a recent signup "
                    "is invisible until the next publish"}});
  // The older entry holds another key and is ignored. The sequence numbers 0 and 4 show that a
  // user's leaves need not lie next to each other in the tree.
  cases.push_back({"published as held", check_of({published(1, 0, kOther), published(2, 4, brindle_test::upper(kPinned))}),
                   kTable, kPinned, 2,
                   {tl::AuditStatus::Ok, std::nullopt, "your account key is correctly published at version 2"}});
  // The verdict rests on the list of keys: the entry is there and matches, so the answer is Ok
  // although found is false.
  auto unfound = check_of({published(2, 0, kPinned)});
  unfound.report.found = false;
  cases.push_back({"found plays no part", unfound, kTable, kPinned, 2,
                   {tl::AuditStatus::Ok, std::nullopt, "your account key is correctly published at version 2"}});
  // The reason carries the version at which the two keys differ, so a reader of the JSON does not
  // have to take it from the sentence.
  cases.push_back({"another key at the same version", check_of({published(2, 0, kOther)}), kTable, kPinned, 2,
                   {tl::AuditStatus::Alarm, tl::AuditReason{.kind = tl::ReasonKind::SelfDifferentKey, .version = 2},
                    "the log publishes a DIFFERENT key for you at version 2 than this device holds \u2014 possible "
                    "selective targeting"}});
  // Both leaves have version 3, with sequence numbers 1 and 2. The later one holds kOther, so the
  // device's key is judged against that one, although the earlier leaf would match. The next case
  // swaps the keys and gives Ok.
  cases.push_back({"two leaves at the newest version: the later decides",
                   check_of({published(3, 1, kPinned), published(3, 2, kOther)}), kTable, kPinned, 3,
                   {tl::AuditStatus::Alarm, tl::AuditReason{.kind = tl::ReasonKind::SelfDifferentKey, .version = 3},
                    "the log publishes a DIFFERENT key for you at version 3 than this device holds \u2014 possible "
                    "selective targeting"}});
  cases.push_back({"the later of two newest leaves is ours", check_of({published(3, 1, kOther), published(3, 2, kPinned)}),
                   kTable, kPinned, 3, {tl::AuditStatus::Ok, std::nullopt, "your account key is correctly published at version 3"}});
  // Version 1 still matches the device's key, but that does not soften the alarm: a version 2 that
  // this device does not know of may mean that someone else rotated the key.
  cases.push_back({"the log is a version ahead", check_of({published(1, 0, kPinned), published(2, 1, kOther)}), kTable,
                   kPinned, 1,
                   {tl::AuditStatus::Alarm, tl::AuditReason{.kind = tl::ReasonKind::SelfNewerKey, .published = 2, .local = 1},
                    "the log publishes a newer key version (2) than this device holds (1) \u2014 possible unauthorized "
                    "key rotation"}});
  // The same signed comparison as in the peer table: -1 must rank below the published 0. The
  // reason then carries the negative number as it is.
  cases.push_back({"a negative local version is behind", check_of({published(0, 0, kPinned)}), kTable, kPinned, -1,
                   {tl::AuditStatus::Alarm, tl::AuditReason{.kind = tl::ReasonKind::SelfNewerKey, .published = 0, .local = -1},
                    "the log publishes a newer key version (0) than this device holds (-1) \u2014 possible unauthorized "
                    "key rotation"}});
  // The device holds kOther and the log has kPinned, yet this is no alarm. Version 2 is above the
  // newest published version 1, so the two keys are not expected to agree until the next publish.
  cases.push_back({"this device is a version ahead", check_of({published(1, 0, kPinned)}), kTable, kOther, 2,
                   {tl::AuditStatus::Pending, std::nullopt,
                    "your current key version 2 is not in the published log yet (newest published is version 1) \u2014 "
                    "the log publishes daily"}});
  for (const auto& c : cases) {
    const auto audit = tl::self_audit_outcome(c.check, c.local_key, c.local_version, c.table, kNow);
    EXPECT_EQ((Verdict{audit.status, audit.reason, audit.detail}), c.expected) << c.what;
    // The local version and key are returned in every row, so the caller can show what the log was
    // compared with.
    EXPECT_EQ(audit.my_identity_version, c.local_version);
    EXPECT_EQ(audit.my_account_id_pub, c.local_key);
    EXPECT_EQ(audit.report, c.check.report) << c.what;
  }
}

// ---- the build verdict ----

brindle::ReleaseArtifact artifact(std::string platform, brindle::Layer layer, std::string payload, std::string artifact_sha) {
  // Included by default, and with empty fields where the verdict does not look. The two digests
  // are separate arguments because an AppImage and an executable are compared with different ones.
  return brindle::ReleaseArtifact{.platform = std::move(platform), .arch = "x86_64", .bundle = "appimage", .layer = layer,
                                  .artifact_name = "venlox", .payload_sha256 = std::move(payload),
                                  .artifact_sha256 = std::move(artifact_sha), .provenance_uri = "", .toolchain = {},
                                  .included = true};
}

// The order is: chain invalid, release not found, no record of a layer this build can be compared
// with, and last the digests. Keeping the third row apart from a mismatch prevents a false
// accusation of builds whose release logged nothing comparable.
TEST(transparency_build_verdict, EveryRowOfTheTable) {
  const std::string mine = std::string(64, 'c');
  const std::string theirs = std::string(64, 'd');
  const auto appimage = tl::BuildFingerprint{.kind = tl::FingerprintKind::AppImage, .sha256_hex = mine};
  const auto executable = tl::BuildFingerprint{.kind = tl::FingerprintKind::Executable, .sha256_hex = mine};
  // `found` follows from the list, so an empty list stands for a release that is not published.
  // The chain is valid unless a case changes it.
  auto report_of = [](std::vector<brindle::ReleaseArtifact> artifacts) {
    return brindle::ReleaseReport{.release_tag = "v1.2.3", .found = !artifacts.empty(), .root_hex = "ab", .sth_tree_size = 4,
                                  .artifacts = std::move(artifacts), .violations = {}, .chain_valid = true};
  };
  const std::string no_fingerprint =
      "v1.2.3 is published and its tree verifies, but it carries no fingerprint this install can compare itself against "
      "(releases before in-app verification shipped logged only the installer payload, which an installed app has no "
      "preimage for). Verify this build independently instead.";
  const std::string verified = "this build's payload fingerprint is published in the public binaries transparency log for v1.2.3";
  const std::string not_attested =
      "this build's payload fingerprint is NOT in the published binaries log for v1.2.3 \u2014 the running binary is not "
      "one Venlox publicly attested";
  // The record matches `mine` exactly, so this case would be Verified if the failed chain were not
  // decided first.
  auto broken = report_of({artifact("linux", brindle::Layer::Payload, mine, mine)});
  broken.chain_valid = false;
  broken.violations = {"artifact `venlox` (Payload) is not provably included in the signed binaries tree", "later"};
  auto silent = broken;
  silent.violations.clear();
  // `mine` is placed where only the right comparison finds it. An AppImage looks at the payload
  // digest of payload records and finds it in the windows one. An executable looks at the artifact
  // digest of exe records, which here is `theirs`, so it must fail although two other records
  // contain its digest.
  const auto every_layer = report_of({artifact("linux", brindle::Layer::Payload, theirs, theirs),
                                      artifact("windows", brindle::Layer::Payload, mine, theirs),
                                      artifact("linux", brindle::Layer::Signed, mine, theirs),
                                      artifact("linux", brindle::Layer::Exe, theirs, theirs)});
  // Both digests equal the build's own and still do not count, since neither kind of build is
  // compared with signed records.
  const auto only_signed = report_of({artifact("linux", brindle::Layer::Signed, mine, mine)});
  struct Case {
    const char* what;
    brindle::ReleaseReport report;
    tl::BuildFingerprint fingerprint;
    tl::BuildVerdict expected;
  };
  // The exe row that verifies has its match in the artifact digest alone, with another payload
  // digest beside it. The upper-case rows show that letter case is ignored. The last row is one
  // digit short: a comparable record exists, so the answer is Mismatch and not Unavailable.
  const Case cases[] = {
      {"the chain failed", broken, appimage,
       {tl::BuildStatus::Mismatch, tl::reason(tl::ReasonKind::ReleaseLogInvalid), broken.violations.front()}},
      {"the chain failed without a violation", silent, appimage,
       {tl::BuildStatus::Mismatch, tl::reason(tl::ReasonKind::ReleaseLogInvalid),
        "the published binaries tree failed verification"}},
      {"the release is not published", report_of({}), appimage,
       {tl::BuildStatus::Pending, std::nullopt,
        "release v1.2.3 is not published in the binaries transparency log yet \u2014 the log republishes after each release"}},
      {"another platform's payload digest verifies an AppImage", every_layer, appimage,
       {tl::BuildStatus::Verified, std::nullopt, verified}},
      {"an executable is compared with exe records only", every_layer, executable,
       {tl::BuildStatus::Mismatch, tl::release_reason(tl::ReasonKind::BuildNotAttested, "v1.2.3"), not_attested}},
      {"an executable whose exe record matches",
       report_of({artifact("linux", brindle::Layer::Exe, theirs, brindle_test::upper(mine))}), executable,
       {tl::BuildStatus::Verified, std::nullopt, verified}},
      {"an upper-case payload digest", report_of({artifact("linux", brindle::Layer::Payload, brindle_test::upper(mine), theirs)}),
       appimage, {tl::BuildStatus::Verified, std::nullopt, verified}},
      {"only signed records: an AppImage", only_signed, appimage,
       {tl::BuildStatus::Unavailable, tl::release_reason(tl::ReasonKind::BuildNoFingerprint, "v1.2.3"), no_fingerprint}},
      {"only signed records: an executable", only_signed, executable,
       {tl::BuildStatus::Unavailable, tl::release_reason(tl::ReasonKind::BuildNoFingerprint, "v1.2.3"), no_fingerprint}},
      {"a payload digest one digit short", report_of({artifact("linux", brindle::Layer::Payload, mine.substr(1), theirs)}),
       appimage, {tl::BuildStatus::Mismatch, tl::release_reason(tl::ReasonKind::BuildNotAttested, "v1.2.3"), not_attested}},
  };
  for (const auto& c : cases) EXPECT_EQ(tl::build_verdict(c.report, c.fingerprint), c.expected) << c.what;
}

// ---- the written forms ----

TEST(transparency_json, MembersInOrderNoReasonWhenNoneAndNullReports) {
  tl::PeerKeyAudit peer{.status = tl::AuditStatus::Pending, .reason = std::nullopt, .detail = "d", .peer_user_id = "u2",
                        .pinned_identity_version = std::nullopt, .key_rotated = false, .report = std::nullopt};
  // A missing reason is left out altogether, while a missing pinned version and a missing report
  // are written as null. A reader has to handle both forms.
  EXPECT_EQ(tl::to_json(peer).dump(),
            R"({"status":"pending","detail":"d","peer_user_id":"u2","pinned_identity_version":null,"key_rotated":false,"report":null})");
  peer.status = tl::AuditStatus::Ok;
  // A negative version has to come out with its sign.
  peer.pinned_identity_version = -3;
  peer.key_rotated = true;
  // The tree size is the largest 64-bit unsigned value. Written through a signed type it would
  // appear as -1, and through a floating-point type it would lose its last digits. The sequence
  // number of -1 in the key list checks the signed side.
  peer.report = tl::AccountKeyReport{.user_id = "u2", .found = true, .sth_tree_size = 18446744073709551615u, .root_hex = "ab",
                                     .keys = {published(7, -1, "cd")}, .chain_valid = true, .violations = {"v"}};
  EXPECT_EQ(tl::to_json(peer).dump(),
            R"({"status":"ok","detail":"d","peer_user_id":"u2","pinned_identity_version":-3,"key_rotated":true,)"
            R"("report":{"user_id":"u2","found":true,"sth_tree_size":18446744073709551615,"root_hex":"ab",)"
            R"("keys":[{"identity_version":7,"seq":-1,"account_id_pub":"cd","included":true}],"chain_valid":true,)"
            R"("violations":["v"]}})");

  // The reason uses two of its optional members, and only those two are written after the kind.
  tl::SelfKeyAudit self{.status = tl::AuditStatus::Alarm,
                        .reason = tl::AuditReason{.kind = tl::ReasonKind::SelfNewerKey, .published = 4, .local = 3},
                        .detail = "d", .my_identity_version = 3, .my_account_id_pub = "ee", .report = std::nullopt};
  EXPECT_EQ(tl::to_json(self).dump(),
            R"({"status":"alarm","detail":"d","reason":{"kind":"self_newer_key","published":4,"local":3},)"
            R"("my_identity_version":3,"my_account_id_pub":"ee","report":null})");

  // Without a commit the member is written as null, and the digest stays an empty text, as it is
  // when the build could not be read.
  tl::BuildVerification build{.status = tl::BuildStatus::Unavailable, .reason = tl::reason(tl::ReasonKind::BuildUnreadable),
                              .detail = "d", .version = "1.2.3", .commit = std::nullopt, .my_payload_sha256 = "",
                              .report = std::nullopt};
  EXPECT_EQ(tl::to_json(build).dump(),
            R"({"status":"unavailable","detail":"d","reason":{"kind":"build_unreadable"},"version":"1.2.3","commit":null,)"
            R"("my_payload_sha256":"","report":null})");
  auto record = artifact("linux", brindle::Layer::Exe, "p", "a");
  record.toolchain = brindle::Toolchain{.rustc = "r", .node = "n", .pnpm = "p", .runner_image = "i", .source_date_epoch = 9};
  record.included = false;
  build.status = tl::BuildStatus::Verified;
  // The reason has to be cleared by hand when the same object is reused as a verified one, or it
  // would still be written.
  build.reason.reset();
  build.commit = std::string(40, 'f');
  // The written order is not the order of the struct: the tree size comes before the root, and
  // chain_valid before the violations.
  build.report = brindle::ReleaseReport{.release_tag = "v1.2.3", .found = true, .root_hex = "ab", .sth_tree_size = 2,
                                        .artifacts = {record}, .violations = {}, .chain_valid = true};
  EXPECT_EQ(tl::to_json(build).dump(),
            R"({"status":"verified","detail":"d","version":"1.2.3","commit":")" + std::string(40, 'f') +
                R"(","my_payload_sha256":"","report":{"release_tag":"v1.2.3","found":true,"sth_tree_size":2,"root_hex":"ab",)"
                R"("artifacts":[{"platform":"linux","arch":"x86_64","bundle":"appimage","layer":"exe","artifact_name":"venlox",)"
                R"("payload_sha256":"p","artifact_sha256":"a","provenance_uri":"","toolchain":{"rustc":"r","node":"n",)"
                R"("pnpm":"p","runner_image":"i","source_date_epoch":9},"included":false}],"chain_valid":true,"violations":[]}})");
}

// Each kind decides which members follow it: a version for a different key, two versions for a
// newer one, a release tag for the two build reasons that name one, and nothing for the others.
TEST(transparency_json, EachReasonKindWithItsOwnMembers) {
  // The values are unequal and partly negative, so that swapped members or a lost sign would show.
  // A new kind needs a row here, as its written name is what readers of the JSON depend on.
  const std::pair<tl::AuditReason, std::string> cases[] = {
      {tl::reason(tl::ReasonKind::LogKeyUntrusted), R"({"kind":"log_key_untrusted"})"},
      {tl::reason(tl::ReasonKind::LogKeySetUnattributed), R"({"kind":"log_key_set_unattributed"})"},
      {tl::reason(tl::ReasonKind::HistoryInvalid), R"({"kind":"history_invalid"})"},
      {tl::reason(tl::ReasonKind::ReleaseLogInvalid), R"({"kind":"release_log_invalid"})"},
      {tl::AuditReason{.kind = tl::ReasonKind::SelfDifferentKey, .version = -2}, R"({"kind":"self_different_key","version":-2})"},
      {tl::AuditReason{.kind = tl::ReasonKind::SelfNewerKey, .published = 5, .local = 4},
       R"({"kind":"self_newer_key","published":5,"local":4})"},
      {tl::reason(tl::ReasonKind::PeerKeyAbsent), R"({"kind":"peer_key_absent"})"},
      {tl::release_reason(tl::ReasonKind::BuildNotAttested, "v9"), R"({"kind":"build_not_attested","release":"v9"})"},
      {tl::reason(tl::ReasonKind::LogKeyUnpinned), R"({"kind":"log_key_unpinned"})"},
      {tl::reason(tl::ReasonKind::LogUnreachable), R"({"kind":"log_unreachable"})"},
      {tl::reason(tl::ReasonKind::BuildUnreadable), R"({"kind":"build_unreadable"})"},
      {tl::release_reason(tl::ReasonKind::BuildNoFingerprint, "v9"), R"({"kind":"build_no_fingerprint","release":"v9"})"},
      {tl::reason(tl::ReasonKind::BuildEmbedded), R"({"kind":"build_embedded"})"},
  };
  // The whole text is compared, so a member that does not belong to the kind fails the row even
  // when it is written as null.
  for (const auto& [reason, text] : cases) EXPECT_EQ(tl::to_json(reason).dump(), text);
}

}  // namespace

}  // namespace venlox::engine::testing
