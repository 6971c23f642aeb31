// The local half of an external join: the stored GroupInfo in both wire forms, the refusals
// of a GroupInfo that cannot be traced to a certified device of a current member, a local
// group that must not be replaced, and the branch that lands whole (commit, merged group,
// unconfirmed-join marker) or not at all.
#include "venlox/engine/mls/external_join_build.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "member_group_fixture.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::mls {
namespace {

using testing::bytes_of;

using testing::kKpSuite;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

// Two devices share each test: the member u2/e1, whose group lives in group_ and member_db(), and
// the joiner u1/d1, whose database is db(). A join takes a GroupInfo from the first and writes to
// the second. The member learns of it only when a test hands it the commit, so group_ stays at its
// old epoch until member_applies runs.
class ExternalJoinBuild : public testing::MemberGroupTest {
 protected:
  // Built from group_ as it stands at the call, so a test that changes the member's group first
  // gets the changed tree and epoch.
  grovekit::GroupInfo published() { return grovekit::make_current_group_info(group_, *signer_).value(); }
  // Loaded afresh on each call, so a revocation made earlier in a test shows up in the next join.
  // A failed load is recorded as a test failure and yields an empty directory, which the join
  // would judge as unverifiable rather than certified.
  IdentityDirectory directory() {
    auto loaded = run(load_identity_directory(handle(), kMlsUser, {kMlsUser, kMemberUser}));
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : IdentityDirectory{};
  }
  core::db::Connection& db() { return *state().db()->connection; }

  // The defaults describe the ordinary case: both users on the roster and generation 0. A roster
  // of nullopt stands for one that could not be read, which is not the same as a roster that lacks
  // a user.
  core::CoreResult<ExternalJoinOutput> join(const grovekit::GroupInfo& info, const IdentityDirectory& dir,
                                            std::optional<UserIdSet> roster = UserIdSet{"u1", "u2"},
                                            std::int64_t generation = 0) {
    // The guard lives until the return, so the checks and the writes of one join run under a
    // single hold of the database mutex.
    auto guard = run(state().db()->mutex.lock());
    return external_join_from_group_info(db(), state().ds().signers, "c1", generation, kMlsUser, kMlsDevice, kKpSuite,
                                         info, dir, roster);
  }
  // Both arguments are computed before the longer overload takes the mutex, so the directory load
  // runs without it held.
  core::CoreResult<ExternalJoinOutput> join() { return join(published(), directory()); }

  // The member takes the joiner's commit into its own group.
  void member_applies(const ExternalJoinOutput& out) { MemberGroupTest::member_applies(group_, out.commit); }
  // The member adds a leaf with `identity` under a key of its own making.
  void member_adds_leaf(std::string_view identity) {
    // The fresh key is certified by nobody. With the identity of a known account, as in "u1:d1",
    // this gives a leaf whose key does not match the certified device key.
    auto key = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kKpSuite));
    const grovekit::CredentialWithKey credential{grovekit::Credential::basic(bytes_of(identity)), key->public_key()};
    MlsKvStorage storage(member_db());
    auto package = grovekit::build_key_package(kKpSuite, *key, credential, {}, storage);
    ASSERT_TRUE(package) << package.error().message();
    // The add travels inside the commit as the member's own proposal, so no separate proposal
    // message is needed.
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{package->key_package});
    auto psks = grovekit::load_commit_psks(group_, storage, add);
    auto built = grovekit::build_commit(group_, add, std::move(*psks), *signer_);
    ASSERT_TRUE(built) << built.error().message();
    // Staging comes before merging: the merge turns the staged commit into the group's new state.
    // The member thereby moves one epoch on, and a GroupInfo published afterwards holds the new
    // leaf.
    ASSERT_TRUE(grovekit::stage_commit(group_, storage, std::move(*built)));
    ASSERT_TRUE(grovekit::merge_own_commit(group_, storage));
  }
  // Only a group that loads comes back. An absent group and one that cannot be read both give
  // nullopt, so an empty answer here means "no usable group", not "no rows"; the failed-marker
  // test counts rows for that reason.
  std::optional<grovekit::MlsGroup> local_group() {
    LoadOutcome loaded = load_mls_group(db(), "c1", 0);
    if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) return std::move(*group);
    return std::nullopt;
  }
  // Reads the raw row instead of asking the marker functions, so the stored format itself is
  // tested. No row gives nullopt.
  std::optional<std::uint64_t> marker_epoch() {
    auto stmt = db().prepare("SELECT value FROM mls_kv WHERE scope = ?1 AND key = ?2",
                             {kUnconfirmedJoinMarker, core::db::Blob{crypto::as_bytes(std::string_view("c1"))}});
    if (!stmt || !*stmt->step()) return std::nullopt;
    auto value = stmt->bytes(0).value();
    std::uint64_t epoch = 0;
    // The value is eight bytes with the lowest first, so the loop starts at the last byte and
    // shifts. Bytes 02 01 followed by six zeros give 1 * 256 + 2 = 258.
    for (int i = 7; i >= 0; --i) epoch = (epoch << 8) | value.at(static_cast<std::size_t>(i));
    return epoch;
  }
};

TEST_F(ExternalJoinBuild, TheBranchIsStoredMergedAndMarkedAndTheMembersFollowIt) {
  auto out = join();
  ASSERT_TRUE(out) << out.error().display();
  auto local = local_group();
  ASSERT_TRUE(local);
  // The member's group is at epoch 0, and the external commit moves the joiner's copy to 1 without
  // waiting for the member.
  EXPECT_EQ(local->epoch(), 1u);
  // The commit is already merged, so nothing is left pending that a later load would have to
  // finish.
  EXPECT_FALSE(local->pending_commit());
  EXPECT_EQ(marker_epoch(), 1u);
  member_applies(*out);
  EXPECT_EQ(group_.epoch(), 1u);
  // Equal epoch numbers would also hold for two different branches. The authenticator comes from
  // the epoch's key schedule, so its equality shows that both sides hold the same state.
  EXPECT_TRUE(grovekit::epoch_authenticator(group_) == grovekit::epoch_authenticator(*local));
  // The new epoch's GroupInfo is the joiner's, in the bare form, and verifies under its leaf.
  ASSERT_TRUE(out->group_info);
  // Parsed directly as a GroupInfo, with no MlsMessage envelope around it.
  auto info = grovekit::decode_exact_with(*out->group_info, [](grovekit::Reader& r) { return grovekit::read_group_info(r); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->group_context.epoch, 1u);
  // The signer must be the joiner's own new leaf, not the member's leaf that signed the GroupInfo
  // joined from.
  EXPECT_EQ(info->signer, local->own_leaf_index);
}

TEST_F(ExternalJoinBuild, AJoinAfterTheGroupWasLostReplacesTheDevicesEarlierLeaf) {
  auto first = join();
  ASSERT_TRUE(first) << first.error().display();
  member_applies(*first);
  {
    // Group rows and marker are both removed, so the second join meets a device with no trace of
    // the first. The member still has the first leaf in its tree.
    auto lost = local_group();
    ASSERT_TRUE(lost);
    ASSERT_TRUE(wipe_group_state(db(), *lost));
    clear_unconfirmed_join(db(), "c1", 0);
  }
  auto again = join();
  ASSERT_TRUE(again) << again.error().display();
  member_applies(*again);
  // Without replacement the tree would hold u2:e1 and u1:d1 twice, three members. Two shows that
  // the rejoin removed the old leaf in the same commit that added the new one.
  EXPECT_EQ(group_.members().size(), 2u);
  auto local = local_group();
  ASSERT_TRUE(local);
  EXPECT_TRUE(grovekit::epoch_authenticator(group_) == grovekit::epoch_authenticator(*local));
}

TEST_F(ExternalJoinBuild, AGroupInfoOfAnotherGroupIsRefused) {
  // Only the generation differs from a good call. The GroupInfo names the group "c1", printed as
  // the hex bytes 63 31, and that is not the group id expected for generation 3.
  auto out = join(published(), directory(), UserIdSet{"u1", "u2"}, 3);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "external join for c1 generation 3: the published GroupInfo is for a different group (GroupId(0x6331)) "
            "\u2014 refusing to join it");
}

TEST_F(ExternalJoinBuild, AGroupInfoWithoutItsTreeIsRefusedBeforeItsSignatureIsLookedAt) {
  grovekit::GroupInfo info = published();
  // The tree is taken out of an otherwise valid GroupInfo, since the leaves in it are what a
  // signature can be checked against.
  std::erase_if(info.extensions, [](const grovekit::Extension& e) {
    return e.extension_type.code == grovekit::ExtensionType::kRatchetTree;
  });
  // Two things are now wrong: no tree and a zeroed signature of the same length. The message
  // expected below names the tree, which fixes the order of the two checks.
  info.signature.assign(info.signature.size(), 0);
  auto out = join(info, directory());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            external_join_refusal("c1", 0,
                                  "the published GroupInfo carries no ratchet-tree extension, so there is no way to "
                                  "establish who built it"));
}

TEST_F(ExternalJoinBuild, AGroupInfoNoLeafSignedIsRefused) {
  grovekit::GroupInfo info = published();
  // One flipped bit keeps the length and the encoding valid, so the refusal can come only from
  // verification.
  info.signature.back() ^= 0x01;
  auto out = join(info, directory());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            external_join_refusal("c1", 0, "the published GroupInfo's signature does not verify under any leaf of its own tree"));
  EXPECT_FALSE(local_group());
}

// The signature decides who signed, not the GroupInfo's signer field.
TEST_F(ExternalJoinBuild, AGroupInfoWhoseSignerFieldNamesAnotherLeafIsJoinedUnderTheLeafThatSigned) {
  // A second leaf is needed so that index 1 names a real member. Its user u3 is in neither the
  // roster nor the loaded directory, and that alone does not stop the join.
  member_adds_leaf("u3:d1");
  grovekit::GroupInfo info = published();
  ASSERT_EQ(info.signer, 0u);
  // The field now points at u3's leaf while signer_ still belongs to leaf 0.
  info.signer = 1;
  // The kept signed bytes still describe signer 0. They are dropped so that the new signature
  // covers the changed field.
  info.tbs_bytes.reset();
  info = grovekit::sign_group_info(std::move(info), *signer_).value();
  auto out = join(info, directory());
  ASSERT_TRUE(out) << out.error().display();
  member_applies(*out);
  EXPECT_TRUE(grovekit::epoch_authenticator(group_) == grovekit::epoch_authenticator(*local_group()));
}

TEST_F(ExternalJoinBuild, AnUncertifiedLeafIsRefusedEvenWhenTheSignerIsCertified) {
  member_adds_leaf("u1:d1");  // a leaf for this very device under a key its account never certified
  auto out = join();
  ASSERT_FALSE(out);
  // The signer u2:e1 would pass, so this message can come only from a check over the tree's other
  // leaves.
  EXPECT_EQ(out.error().display(),
            external_join_refusal("c1", 0,
                                  "the GroupInfo's tree holds a leaf for u1:d1 that account never certified (leaf "
                                  "signature key is not the certified device key)"));
  EXPECT_FALSE(local_group());
}

TEST_F(ExternalJoinBuild, AGroupInfoSignedUnderAnUncertifiedKeyIsRefused) {
  // The replacement group has the same id "c1" and the same database, so the first group's rows
  // must go before it is made.
  ASSERT_TRUE(wipe_group_state(member_db(), group_));
  group_ = member_group("c1", /*certified=*/false);
  auto out = join();
  ASSERT_FALSE(out);
  // Here the signer's own leaf is the uncertified one, and the refusal is that of the leaf check,
  // not that of the signer check.
  EXPECT_NE(out.error().display().find("holds a leaf for u2:e1 that account never certified"), std::string::npos)
      << out.error().display();
}

TEST_F(ExternalJoinBuild, ARevokedSignerIsRefusedThoughItsLeafPassesAsAMember) {
  revoke_member_device("2026-02-01T00:00:00Z");
  auto out = join();
  ASSERT_FALSE(out);
  // The message names the signer, not a leaf in the tree: a revoked device may still have a leaf
  // there, but it may not vouch for the group. Being on the roster, Some(true), does not outweigh
  // the revocation.
  EXPECT_EQ(out.error().display(),
            external_join_refusal("c1", 0,
                                  "the published GroupInfo is signed by u2:e1, which is not a certified device of a "
                                  "current member (verdict Uncertified(\"device revoked at 2026-02-01T00:00:00Z\"), "
                                  "on roster Some(true))"));
}

// A signer that cannot be judged (nothing pinned) is adopted unless the roster is read and
// lacks its user.
TEST_F(ExternalJoinBuild, AnUnverifiableSignerIsAdoptedUnlessTheRosterLacksIt) {
  struct Case {
    std::optional<UserIdSet> roster;
    bool joins;
  };
  // The three rosters are one that holds the signer's user u2, one that was not read, and one
  // without u2. Only the last is evidence against the signer.
  for (const Case& c : {Case{UserIdSet{"u1", "u2"}, true}, Case{std::nullopt, true}, Case{UserIdSet{"u1"}, false}}) {
    {
      auto guard = run(state().db()->mutex.lock());
      // A case that joined leaves a branch and a marker behind. Both are cleared so that each case
      // starts with no local group.
      if (auto left = local_group()) (void)wipe_group_state(db(), *left);
      clear_unconfirmed_join(db(), "c1", 0);
    }
    // An empty directory has nothing pinned, which makes the verdict on u2:e1 Unverifiable instead
    // of Uncertified.
    auto out = join(published(), IdentityDirectory{}, c.roster);
    EXPECT_EQ(out.has_value(), c.joins) << (out ? "joined" : out.error().display());
    if (!c.joins && !out) {
      EXPECT_NE(out.error().display().find("(verdict Unverifiable(\"identity directory not pinned to local trust\"), "
                                           "on roster Some(false))"),
                std::string::npos);
    }
  }
  EXPECT_NE(log_text().find("adopting a GroupInfo signed by u2:e1 whose cross-signing could not be evaluated "
                            "(Unverifiable(\"identity directory not pinned to local trust\")) \u2014 not positive "
                            "evidence, so not a refusal"),
            std::string::npos);
}

TEST_F(ExternalJoinBuild, AConfirmedGroupIsNeverReplacedAnUnconfirmedBranchIs) {
  auto first = join();
  ASSERT_TRUE(first) << first.error().display();
  // Still unconfirmed: the next join replaces it.
  auto second = join();
  ASSERT_TRUE(second) << second.error().display();
  // The member applied neither commit, so both joins start from epoch 0. Different commits show
  // that the second is a new branch, not the stored one handed back.
  EXPECT_NE(first->commit, second->commit);
  // The marker is all that tells an unconfirmed branch from a confirmed group. Clearing it turns
  // the same stored group into one that must stand.
  clear_unconfirmed_join(db(), "c1", 0);
  auto third = join();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(),
            "external join for c1 generation 0: this device already holds a confirmed group at epoch 1 \u2014 refusing "
            "to replace it with a new branch");
  EXPECT_EQ(local_group()->epoch(), 1u);
}

TEST_F(ExternalJoinBuild, AFailedMarkerWriteLeavesNoBranchStored) {
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction's earlier writes
  // in place. The group rows therefore vanish only if the join rolls back as a whole.
  ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse_marker BEFORE INSERT ON mls_kv "
                        "WHEN NEW.scope = 'venlox_unconfirmed_join' BEGIN SELECT RAISE(ABORT, 'marker refused'); END;"));
  auto out = join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), core::CoreError::Kind::Database);
  EXPECT_NE(out.error().display().find("marker refused"), std::string::npos) << out.error().display();
  EXPECT_FALSE(local_group());
  EXPECT_FALSE(marker_epoch());
  auto rows = db().query_optional_integer("SELECT COUNT(*) FROM mls_kv WHERE scope = x''");
  ASSERT_TRUE(rows && *rows);
  // Only the device's signer rows and key material remain: nothing of group c1.
  auto group_rows = db().query_optional_integer("SELECT COUNT(*) FROM mls_kv WHERE instr(CAST(key AS TEXT), 'c1') > 0");
  ASSERT_TRUE(group_rows && *group_rows);
  EXPECT_EQ(**group_rows, 0);
}

TEST_F(ExternalJoinBuild, TheStoredGroupInfoIsReadInBothWireFormsAndAnythingElseIsNamed) {
  const grovekit::GroupInfo info = published();
  auto envelope = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::kMls10, info}).value();
  auto bare = grovekit::serialize_group_info(info).value();

  auto from_envelope = decode_stored_group_info(envelope);
  ASSERT_TRUE(from_envelope) << from_envelope.error().display();
  EXPECT_EQ(from_envelope->group_context.group_id, bytes_of("c1"));
  // Checked before the bare form is decoded, because the log keeps growing and would hold the
  // notice afterwards.
  EXPECT_EQ(log_text().find("legacy bare-GroupInfo form"), std::string::npos);
  auto from_bare = decode_stored_group_info(bare);
  ASSERT_TRUE(from_bare) << from_bare.error().display();
  EXPECT_EQ(from_bare->signature, info.signature);
  EXPECT_NE(log_text().find("[mls] stored group_info is the legacy bare-GroupInfo form; accepted. It will be "
                            "republished in the envelope form on the next publish."),
            std::string::npos);

  MlsKvStorage storage(member_db());
  const grovekit::CredentialWithKey credential{grovekit::Credential::basic(bytes_of("u2:e1")), signer_->public_key()};
  auto package = grovekit::build_key_package(kKpSuite, *signer_, credential, {}, storage).value();
  // A well-formed envelope with the wrong content: it decodes, so the error must name what was
  // found instead of reporting a parse failure.
  auto not_info = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::kMls10, package.key_package}).value();
  auto wrong = decode_stored_group_info(not_info);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "expected GroupInfo in mls_group_info, got Discriminant(4)");

  // Neither form can be read from these bytes, and the error reported is the one from the envelope
  // attempt.
  auto garbage = decode_stored_group_info(grovekit::Bytes{0x00, 0x01, 0x09});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().display().starts_with("stored group_info failed to deserialize as an MlsMessage envelope ("))
      << garbage.error().display();
}

TEST(StoredGroupInfo, UserIdsComeFromTheRosterThenTheTreesLeaves) {
  // An unread roster gives an empty list, not an error; the tree's leaves can still be appended to
  // it.
  EXPECT_TRUE(collect_user_ids(std::nullopt).empty());
  auto roster = collect_user_ids(UserIdSet{"u7"});
  EXPECT_EQ(roster, std::vector<std::string>{"u7"});
  grovekit::NodeVector nodes;
  auto leaf = [](std::string_view identity) {
    grovekit::LeafNode node;
    node.payload.credential = grovekit::Credential::basic(bytes_of(identity));
    return std::optional<grovekit::Node>(node);
  };
  // Leaves sit at even positions and parents at odd ones. Positions 0 and 4 are leaves, 1 is a
  // parent, and 2 and 3 are blank, so the walk must skip both parents and blanks.
  nodes.push_back(leaf("u3:d1"));
  nodes.push_back(std::optional<grovekit::Node>(grovekit::ParentNode{}));
  nodes.push_back(std::nullopt);
  nodes.push_back(std::nullopt);
  nodes.push_back(leaf("u1"));
  append_tree_user_ids(roster, nodes);
  // Roster users come first, then leaf users in tree order. "u3:d1" is cut at the colon to "u3",
  // while "u1" has no colon and is taken whole.
  EXPECT_EQ(roster, (std::vector<std::string>{"u7", "u3", "u1"}));
}

}  // namespace
}  // namespace venlox::engine::mls
