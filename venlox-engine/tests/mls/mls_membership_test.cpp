// Membership changes without a delivery service: when the own leaf is due for rotation,
// the self-update and the commit bytes kept beside it, group creation, the devices that
// need a leaf, and the leaves a membership commit removes (stale, duplicate credentials).
#include <gtest/gtest.h>

#include "../../../venlox-core/tests/db_test_support.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/persistence.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "grovekit/key_package.hpp"
#include "mls_store_fixture.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

namespace venlox::engine::mls {
namespace {

using namespace std::chrono;
using testing::bytes_of;
using testing::kStoreSuite;
using testing::StoreDevice;

// Each test gets its own directory, named after the running test; the prefix separates two devices
// within one test. It may only be called while a test runs, because outside one
// current_test_info() returns null. The fixture's member initializer qualifies, since googletest
// builds the fixture per test.
std::filesystem::path scratch_for_test(std::string_view prefix) {
  return dbtest::scratch(std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(SelfUpdateSchedule, JitterIsFnv1aModuloTwoDays) {
  EXPECT_EQ(self_update_jitter(""), 25'637u);
  // Pinned value: the 64-bit FNV-1a hash of "abc" modulo 172,800 seconds is 89,931, a delay of
  // just under 25 hours. A different hash would move the rotation time of existing conversations.
  EXPECT_EQ(self_update_jitter("abc"), 89'931u);
  // The last id contains bytes above 0x7F, so the range is checked for text outside ASCII as well.
  for (const char* id : {"", "abc", "conv-1", "c1#g3", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_LT(self_update_jitter(id), kSelfUpdateJitterSpan) << id;
  }
  // Different delays are what spreads the rotations of conversations over time.
  EXPECT_NE(self_update_jitter("conv-1"), self_update_jitter("conv-2"));
}

TEST(SelfUpdateSchedule, DueAfterAWeekAndTheConversationsDelay) {
  // Taken once and passed in, so the boundary checks below do not depend on how long the loop
  // runs.
  const auto now = system_clock::now();
  for (const char* id : {"", "abc", "conv-1", "conv-2", "x"}) {
    // Six days and 23 hours is under the seven-day minimum whatever the jitter. Nine days is past
    // the maximum, because the jitter stays below two days. Both checks therefore hold for ids
    // whose jitter is not known here.
    EXPECT_FALSE(self_update_due(id, now - (days(6) + hours(23)), now)) << id;
    EXPECT_TRUE(self_update_due(id, now - days(9), now)) << id;
    EXPECT_TRUE(self_update_due(id, std::nullopt, now)) << id;
    // The boundary is exactly seven days plus the jitter.
    const auto delay = seconds(kSelfUpdateIntervalSeconds) + seconds(self_update_jitter(id));
    // The limit itself counts as due. For "abc" the delay is 604,800 + 89,931 = 694,731 seconds:
    // one second less is too early, exactly that much is due.
    EXPECT_FALSE(self_update_due(id, now - delay + seconds(1), now)) << id;
    EXPECT_TRUE(self_update_due(id, now - delay, now)) << id;
  }
}

// Runs each test against one device with its own database, opened in SetUp and closed in TearDown.
// The group functions under test take the connection directly, without any service.
class Membership : public ::testing::Test {
 protected:
  void SetUp() override { a_.open(); }
  void TearDown() override { a_.close(); }
  core::db::Connection& db() { return *a_.db; }

  // Only constructed here; the connection that db() dereferences exists from SetUp on.
  StoreDevice a_{scratch_for_test("membership-a-")};
};

TEST_F(Membership, TheRotationRecordReadsBackAndAnUnreadableOneCountsAsNone) {
  EXPECT_FALSE(last_self_update_at(db(), "c1"));
  const auto before = system_clock::now();
  record_self_update(db(), "c1", 4);
  auto at = last_self_update_at(db(), "c1");
  ASSERT_TRUE(at);
  // The extra second allows for a stored time that is coarser than the clock and so lies slightly
  // before the moment taken above.
  EXPECT_GE(*at + seconds(1), before);
  EXPECT_LE(*at, system_clock::now());
  // Two dereferences, one for the query's result and one for the optional value inside it.
  EXPECT_EQ(**db().query_optional_integer("SELECT last_epoch FROM mls_self_update WHERE conversation_id = 'c1'"), 4);
  // A second record for the same conversation replaces the first, so the epoch reads 9 and not 4.
  record_self_update(db(), "c1", 9);
  EXPECT_EQ(**db().query_optional_integer("SELECT last_epoch FROM mls_self_update WHERE conversation_id = 'c1'"), 9);
  // Text that is no time reads back as no record at all, which makes the conversation due at once.
  // A damaged row thus leads to an early rotation instead of blocking it.
  ASSERT_TRUE(db().execute("UPDATE mls_self_update SET last_at = 'last tuesday' WHERE conversation_id = 'c1'"));
  EXPECT_FALSE(last_self_update_at(db(), "c1"));
  EXPECT_TRUE(self_update_due("c1", last_self_update_at(db(), "c1"), system_clock::now()));
}

TEST_F(Membership, CreationNamesTheGroupByGenerationAndStoresItAtEpochZero) {
  // Generation 0 is stored under the bare conversation id, later ones with a suffix: generation 3
  // of "conv" becomes "conv#g3". The two groups can therefore sit side by side in one database.
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1"));
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 3, "u1", "d1"));
  for (std::int64_t generation : {0, 3}) {
    LoadOutcome loaded = load_stored_group(db(), generation_label("conv", generation));
    auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
    ASSERT_TRUE(group) << generation;
    EXPECT_EQ(group->epoch(), 0u);
    EXPECT_EQ(group->ciphersuite(), kStoreSuite);
    EXPECT_EQ(group->members().size(), 1u);
    EXPECT_EQ(group->members()[0].credential.serialized_credential_content, bytes_of("u1:d1"));
    // The join settings are read from the stored group, so this shows that they survive the round
    // trip and are not merely set at creation.
    EXPECT_TRUE(group->join_config.use_ratchet_tree_extension);
    EXPECT_EQ(group->join_config.sender_ratchet_configuration.out_of_order_tolerance, 100u);
    // Creation also writes a join marker for its generation, holding epoch 0.
    EXPECT_EQ(read_join_marker(db(), "conv", generation), 0u);
  }
  EXPECT_EQ(group_create_config("conv", 3).group_id, bytes_of("conv#g3"));
}

TEST_F(Membership, ASecondCreationReplacesAReadableGroupAndKeepsTheJoinMarker) {
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1"));
  // Loaded before the second creation, because that one overwrites the stored rows; this copy in
  // memory is what remains of the first group.
  LoadOutcome first = load_stored_group(db(), bytes_of("conv"));
  // Epoch 7 cannot come from creation, which would write 0, so finding 7 at the end proves the
  // marker was left alone.
  record_join_marker(db(), "conv", 0, 7, JoinMarkerVerb::InsertOrReplace);
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1"));
  LoadOutcome second = load_stored_group(db(), bytes_of("conv"));
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(second));
  // Both groups have the same id, epoch and member. The freshly generated leaf encryption key is
  // what tells them apart.
  EXPECT_NE(std::get<grovekit::MlsGroup>(first).public_group.tree.tree.leaf_nodes[0]->payload.encryption_key,
            std::get<grovekit::MlsGroup>(second).public_group.tree.tree.leaf_nodes[0]->payload.encryption_key);
  EXPECT_EQ(read_join_marker(db(), "conv", 0), 7u);
}

TEST_F(Membership, AnUnreadableStoredGroupIsNeverReplaced) {
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1"));
  // Damage the group's tree row: the group no longer reads.
  const crypto::Bytes tree_key = grovekit::mls_kv_key("Tree", bytes_of(R"({"value":{"vec":[99,111,110,118]}})"));
  // Overwrites only the tree row with a single byte, leaving the rest of the group in place.
  ASSERT_TRUE(core::db::mls_kv_library_put(db(), tree_key, crypto::Bytes{0x00}));
  // Confirms that the damage yields "unreadable" and not "absent". An absent group could simply be
  // created, and the refusal below would not be tested.
  ASSERT_TRUE(std::holds_alternative<GroupUnreadable>(load_stored_group(db(), bytes_of("conv"))));
  const auto rows_before = a_.count("SELECT count(*) FROM mls_kv");
  auto created = create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1");
  ASSERT_FALSE(created);
  // The text is matched up to the opening bracket only, since the detail after it depends on how
  // reading failed.
  EXPECT_NE(created.error().display().find(
                "create mls group: conv generation 0 holds a group this build cannot read ("),
            std::string::npos)
      << created.error().display();
  EXPECT_NE(created.error().display().find("refusing to replace it"), std::string::npos);
  // The refusal comes before any write that would add or drop rows, so the damaged group is still
  // there to be examined.
  EXPECT_EQ(a_.count("SELECT count(*) FROM mls_kv"), rows_before);
}

TEST_F(Membership, ASelfUpdateIsStagedWithItsBytesKeptBesideIt) {
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1"));
  auto outcome = self_update_group(db(), a_.signers, "conv", 0);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Two layers: the outer result tells of errors, the inner optional is empty when there is no
  // group to update.
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->epoch, 0u);
  EXPECT_TRUE((*outcome)->group_info);
  // The bytes are filed under the group id and the epoch the commit was built on. Asking for epoch
  // 1 finds nothing, so a commit cannot be picked up for the wrong epoch.
  EXPECT_EQ(read_staged_commit(db(), bytes_of("conv"), 0), (*outcome)->commit);
  EXPECT_FALSE(read_staged_commit(db(), bytes_of("conv"), 1));
  LoadOutcome loaded = load_stored_group(db(), bytes_of("conv"));
  auto& group = std::get<grovekit::MlsGroup>(loaded);
  // The commit is staged but not merged: it is pending in the stored group, whose epoch is still
  // 0.
  ASSERT_NE(group.pending_commit(), nullptr);
  EXPECT_EQ(group.epoch(), 0u);
  // The group's commit message is a public or private message of epoch 0 for this group.
  grovekit::Reader reader((*outcome)->commit);
  auto message = grovekit::decode_mls_message(reader);
  ASSERT_TRUE(message);
  EXPECT_FALSE(std::holds_alternative<grovekit::Welcome>(message->body));
}

TEST_F(Membership, APendingCommitNobodySettledIsDroppedNeverMerged) {
  dbtest::LogCapture log("unsettled");
  ASSERT_TRUE(create_mls_group(db(), a_.signers, "conv", 0, "u1", "d1"));
  auto first = self_update_group(db(), a_.signers, "conv", 0);
  ASSERT_TRUE(first && *first);
  // Called while the first commit is still pending. It neither fails nor builds on top of that
  // commit.
  auto second = self_update_group(db(), a_.signers, "conv", 0);
  ASSERT_TRUE(second && *second) << (second ? "none" : second.error().display());
  // Built on epoch 0 again: the first commit was not merged into the group.
  EXPECT_EQ((*second)->epoch, 0u);
  // A new commit was made, and the kept bytes for epoch 0 were replaced along with it, so the
  // record and the pending commit stay in step.
  EXPECT_NE((*second)->commit, (*first)->commit);
  EXPECT_EQ(read_staged_commit(db(), bytes_of("conv"), 0), (*second)->commit);
  EXPECT_TRUE(log.contains("[mls] self-update: dropping an unsettled pending commit in conv at epoch 0"));
}

TEST_F(Membership, AMissingGroupGivesNoSelfUpdate) {
  auto outcome = self_update_group(db(), a_.signers, "nowhere", 0);
  // A missing group is not an error: the call succeeds and returns an empty optional.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST_F(Membership, CreatingWithNobodyToAddPublishesASelfUpdateWithoutWelcomes) {
  // This device is the only one listed, so nobody can be added. A commit is still produced, and
  // its bytes are kept under "conv#g2" at epoch 0, as for a plain self-update.
  auto created = create_group_with_members(db(), a_.signers, "conv", 2, {"u1", "d1"}, {}, {"u1"}, {{"u1", "d1"}}, {});
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_TRUE(*created);
  EXPECT_TRUE((*created)->welcomes.empty());
  EXPECT_FALSE((*created)->commit.empty());
  EXPECT_TRUE((*created)->group_info);
  EXPECT_EQ(read_staged_commit(db(), bytes_of("conv#g2"), 0), (*created)->commit);
}

TEST(WelcomeRecipients, DistinctUsersAndEveryDevice) {
  const crypto::Bytes w{1, 2, 3};
  // Users are listed once, in order of first appearance and not sorted, hence "bob,al". Devices
  // are listed once per Welcome, so bob accounts for two of the three.
  auto [users, devices] = welcome_recipient_lists({{"bob", "d1", w}, {"bob", "d2", w}, {"al", "x", w}});
  EXPECT_EQ(users, "bob,al");
  EXPECT_EQ(devices, "d1,d2,x");
  auto [none_users, none_devices] = welcome_recipient_lists({});
  // With no Welcomes both lists are absent, which is different from an empty string.
  EXPECT_FALSE(none_users);
  EXPECT_FALSE(none_devices);
}

TEST(CandidateDevices, MembersWithoutALeafSortedByUserThenDevice) {
  const PairSet consider{{"bob", "d2"}, {"alice", "d9"}, {"alice", "d1"}, {"carol", "c1"}, {"bob", "d1"}};
  const UserIdSet members{"alice", "bob"};
  // carol has no leaf either but is not a member, so she is left out. bob's d1 already has a leaf,
  // which leaves three devices, sorted by user and then device.
  EXPECT_EQ(candidate_devices(consider, {{"bob", "d1"}}, {}, members),
            (std::vector<DevicePair>{{"alice", "d1"}, {"alice", "d9"}, {"bob", "d2"}}));
  // The third argument excludes devices as well: alice's d9 has no leaf and still drops out.
  EXPECT_EQ(candidate_devices(consider, {{"bob", "d1"}}, {{"alice", "d9"}}, members),
            (std::vector<DevicePair>{{"alice", "d1"}, {"bob", "d2"}}));
}

// A key package whose leaf claims `identity` under a fresh key, as any device could build;
// its private half lands in `db`.
grovekit::KeyPackage forged_package(core::db::Connection& db, std::string_view identity) {
  // The key pair is new and unrelated to any device's real signer. Only the identity text is
  // shared, which is what makes two leaves with one credential possible.
  auto pair = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kStoreSuite));
  EXPECT_TRUE(pair);
  grovekit::CredentialWithKey credential{grovekit::Credential::basic(bytes_of(identity)),
                                         grovekit::Bytes(pair->public_key().begin(), pair->public_key().end())};
  MlsKvStorage storage(db);
  auto built = grovekit::build_key_package(kStoreSuite, *pair, credential, {}, storage);
  EXPECT_TRUE(built) << built.error().message();
  return std::move(built->key_package);
}

grovekit::KeyPackage decoded(const crypto::Bytes& bytes) {
  auto package = grovekit::decode_exact_with(bytes, [](grovekit::Reader& r) { return grovekit::read_key_package(r); });
  EXPECT_TRUE(package);
  return std::move(*package);
}

// Adds the packages to the group in one commit and merges it; the Welcome's bytes.
crypto::Bytes add_and_merge(StoreDevice& device, grovekit::MlsGroup& group, std::vector<grovekit::KeyPackage> packages) {
  grovekit::CommitOptions options;
  // Proposals keep the order of the packages, and in a tree without blanks the new leaves take the
  // next indexes in that order. The tests below depend on this to place a given leaf lower or
  // higher.
  for (auto& package : packages) options.own_proposals.push_back(grovekit::AddProposal{std::move(package)});
  MlsKvStorage storage(*device.db);
  auto psks = grovekit::load_commit_psks(group, storage, options);
  auto identity = device_signing_identity(*device.db, device.signers, device.user_id, device.device_id, kStoreSuite);
  auto built = grovekit::build_commit(group, options, std::move(*psks), identity->signer);
  EXPECT_TRUE(built) << built.error().message();
  // Staging has to come before the merge, which then applies the pending commit and advances the
  // epoch. The Welcome is read from the staged result, so it is still at hand after the merge.
  auto staged = grovekit::stage_commit(group, storage, std::move(*built));
  EXPECT_TRUE(staged);
  device.merge(group);
  auto welcome = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->welcome});
  return std::move(*welcome);
}

// Lists the credentials by leaf index. A blank leaf inside the tree stays in the list as nullopt,
// so that positions still equal leaf indexes; only blanks at the end are trimmed.
std::vector<std::optional<std::string>> leaf_identities(const grovekit::MlsGroup& group) {
  std::vector<std::optional<std::string>> out;
  for (const auto& leaf : group.public_group.tree.tree.leaf_nodes) {
    if (!leaf) {
      out.push_back(std::nullopt);
      continue;
    }
    const auto& identity = leaf->payload.credential.serialized_credential_content;
    out.emplace_back(std::string(identity.begin(), identity.end()));
  }
  while (!out.empty() && !out.back()) out.pop_back();  // the tree keeps a power-of-two width
  return out;
}

TEST_F(Membership, OfTwoLeavesWithOneCredentialTheLowerIndexStays) {
  dbtest::LogCapture log("duplicate-credential");
  grovekit::MlsGroup group = a_.create("conv", 0, standard_join_config());
  // Both u2 packages claim the same identity under different keys. They land on leaves 1 and 3,
  // with u3 between them on leaf 2.
  add_and_merge(a_, group, {forged_package(db(), "u2:e1"), forged_package(db(), "u3:f1"), forged_package(db(), "u2:e1")});
  ASSERT_EQ(leaf_identities(group), (std::vector<std::optional<std::string>>{"u1:d1", "u2:e1", "u3:f1", "u2:e1"}));
  auto signer = load_group_signer(db(), a_.signers, group);
  ASSERT_TRUE(signer);
  // u3 left the conversation; u2's device is still registered.
  auto staged = stage_reconcile_commit(db(), group, **signer, {"u1", "u2"}, {}, {"u1", "d1"},
                                       {{"u1", "d1"}, {"u2", "e1"}, {"u3", "f1"}}, {});
  ASSERT_TRUE(staged) << staged.error().display();
  // The list names credentials, not leaf indexes. u2:e1 appears because leaf 3 goes, although leaf
  // 1 with the same credential stays. The member who left comes before the duplicate.
  EXPECT_EQ(staged->removed, (std::vector<DevicePair>{{"u3", "f1"}, {"u2", "e1"}}));
  EXPECT_TRUE(staged->added.empty());
  EXPECT_FALSE(staged->welcome);
  // Adding the three packages took the group from epoch 0 to 1, so this commit leads from 1 to 2.
  EXPECT_EQ(staged->epoch_after, staged->epoch_before + 1);
  EXPECT_FALSE(staged->own_leaf_flagged);
  EXPECT_TRUE(log.contains("[mls] reconcile: evicting leaf 3 for u2:e1 \u2014 a second leaf claiming one credential; keeping 1"));
  EXPECT_TRUE(log.contains("[mls] reconcile: removing [u3:f1, u2:e1], adding []"));
  EXPECT_TRUE(log.contains("[mls] reconcile: staged epoch 1 \u2192 2, removed 2, added 0 (pending merge)"));
  // Until this merge the commit is only pending. Afterwards leaves 2 and 3 are blank and trimmed
  // from the list, leaving two entries.
  a_.merge(group);
  EXPECT_EQ(leaf_identities(group),
            (std::vector<std::optional<std::string>>{"u1:d1", "u2:e1"}));
}

TEST_F(Membership, NothingToChangeStagesNothing) {
  grovekit::MlsGroup group = a_.create("conv", 0, standard_join_config());
  auto signer = load_group_signer(db(), a_.signers, group);
  auto staged = stage_reconcile_commit(db(), group, **signer, {"u1"}, {}, {"u1", "d1"}, {{"u1", "d1"}}, {});
  ASSERT_TRUE(staged);
  // With nothing to add or remove, the call succeeds without a commit, the epochs before and after
  // are equal, and the group is left with nothing pending.
  EXPECT_FALSE(staged->commit);
  EXPECT_EQ(staged->epoch_after, staged->epoch_before);
  EXPECT_EQ(group.pending_commit(), nullptr);
  // Without this device in the snapshot the own leaf is flagged, never removed.
  auto flagged = stage_reconcile_commit(db(), group, **signer, {"u1"}, {}, {"u1", "d1"}, {}, {});
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->own_leaf_flagged);
  EXPECT_FALSE(flagged->commit);
}

TEST_F(Membership, TheOwnLeafStaysEvenAboveAnotherLeafWithItsCredential) {
  dbtest::LogCapture log("own-duplicate");
  // Another member's group holds a forged leaf for u1:d1 below this device's real one.
  StoreDevice creator{scratch_for_test("membership-c-")};
  // The identity is set before open(), so the second device does not run under the fixture's
  // u1:d1.
  creator.user_id = "u9";
  creator.device_id = "c1";
  creator.open();
  grovekit::MlsGroup theirs = creator.create("conv", 0, standard_join_config());
  // Built against this device's own database, which keeps the private half; without it the Welcome
  // below could not be opened here.
  auto real = build_key_package(db(), a_.signers, "u1", "d1", 0x0052, false);
  ASSERT_TRUE(real) << real.error().display();
  // The order matters: the forged package takes leaf 1 and the real one leaf 2, so this device
  // holds the higher index of the two.
  const crypto::Bytes welcome = add_and_merge(creator, theirs, {forged_package(*creator.db, "u1:d1"), decoded(real->key_package)});
  ASSERT_TRUE(apply_welcome(db(), welcome, "conv"));
  LoadOutcome loaded = load_stored_group(db(), bytes_of("conv"));
  auto& group = std::get<grovekit::MlsGroup>(loaded);
  ASSERT_EQ(group.own_leaf_index, 2u);
  auto signer = load_group_signer(db(), a_.signers, group);
  ASSERT_TRUE(signer);
  // Keeping the lowest index without exception would make this device remove its own leaf, and MLS
  // does not allow a committer to remove itself. The own leaf therefore wins over the index rule.
  auto staged = stage_reconcile_commit(db(), group, **signer, {"u1", "u9"}, {}, {"u1", "d1"},
                                       {{"u1", "d1"}, {"u9", "c1"}}, {});
  ASSERT_TRUE(staged) << staged.error().display();
  // The entry reads like this device's own name but stands for the forged leaf 1, as the log line
  // and the tree after the merge confirm.
  EXPECT_EQ(staged->removed, (std::vector<DevicePair>{{"u1", "d1"}}));
  EXPECT_TRUE(log.contains("[mls] reconcile: evicting leaf 1 for u1:d1 \u2014 a second leaf claiming one credential; keeping 2"));
  a_.merge(group);
  // Leaf 1 is now a blank between two occupied leaves, so it shows as nullopt and is not trimmed.
  EXPECT_EQ(leaf_identities(group), (std::vector<std::optional<std::string>>{"u9:c1", std::nullopt, "u1:d1"}));
  // TearDown closes only the fixture's own device, so the second one is closed here.
  creator.close();
}

}  // namespace
}  // namespace venlox::engine::mls
