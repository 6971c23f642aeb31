// Commit creation, staging and merging on small groups, the checks a commit's proposals
// pass, the welcome and GroupInfo a commit returns, and what reaches storage.
#include "proposal_validation.hpp"
#include "grovekit/external_commit.hpp"
#include "stored_tree.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


using Trio = ClientSet;

// alice creates the group and adds bob and carol in one commit.
Trio make_trio(MlsGroupJoinConfig config = test_join_config()) {
  // Tests rely on the leaf order: alice holds leaf 0, and the adds below give bob leaf 1 and carol
  // leaf 2. The single add commit moves the group from epoch 0 to epoch 1, where each test using
  // this function starts.
  Trio t;
  for (const char* name : {"alice:1", "bob:1", "carol:1"}) t.clients.push_back(Client::make(kSuite, name));
  // The group id is the two bytes 97 and 98, which reappear in the storage key texts that the
  // persistence tests compare.
  GroupCreateConfig create{kSuite, config, Bytes{'a', 'b'}, {}, {}, {}};
  t[0].group = create_group(t[0].storage, t[0].signer, t[0].credential, create).value();
  CommitOptions add;
  // key_package leaves the private half in the storage of the client that made it, so bob and
  // carol must later join with these same storages.
  const KeyPackage bob = t[1].key_package(kSuite), carol = t[2].key_package(kSuite);
  add.own_proposals = {AddProposal{bob}, AddProposal{carol}};
  auto messages = commit_and_stage(t[0], std::move(add));
  // Nobody else has a group yet, so the list is empty and alice merges only her own commit. The
  // welcome stays in messages for the two joins that follow.
  deliver(t[0], {}, messages);
  t[1].group = join_from_welcome(t[1].storage, *messages.welcome, config).value();
  t[2].group = join_from_welcome(t[2].storage, *messages.welcome, config).value();
  return t;
}

// Stops after building. Unlike commit_and_stage, it hands over no storage and does not stage the
// result, so a test can build several commits from the same epoch.
CommitBuildOutput build(Client& c, CommitOptions options) {
  auto built = build_commit(*c.group, options, {}, c.signer);
  EXPECT_TRUE(built) << built.error().message();
  return std::move(*built);
}

// Success is turned into the word "built", so a table can hold accepted and refused inputs side by
// side and compare both as text.
std::string build_error(Client& c, CommitOptions options) {
  auto built = build_commit(*c.group, options, {}, c.signer);
  return built ? std::string("built") : built.error().message();
}

}  // namespace

TEST(CommitCreation, SelfUpdateCarriesAPathAndNoWelcome) {
  Trio t = make_trio();
  CommitOptions update;
  // No proposals are given, so the forced update is the whole commit: a path with a new leaf for
  // bob. Nobody is added, hence no welcome.
  update.force_self_update = true;
  auto out = build(t[1], update);
  const Commit& commit = std::get<Commit>(out.commit.content.body);
  ASSERT_TRUE(commit.path);
  EXPECT_TRUE(commit.proposals.empty());
  EXPECT_FALSE(out.welcome);
  EXPECT_EQ(commit.path->leaf_node.payload.leaf_node_source.type, LeafNodeSourceType::Commit);
  // The epoch stays until the merge.
  EXPECT_EQ(t[1].group->epoch(), 1u);
}

TEST(CommitCreation, AddsAloneCarryNoPathButMoveTheEpochAndTreeHash) {
  Trio t = make_trio();
  auto dave = Client::make(kSuite, "dave:1");
  CommitOptions add;
  add.own_proposals = {AddProposal{dave->key_package(kSuite)}};
  auto out = build(t[0], add);
  // MLS lets a commit that contains only adds leave out the path, because it removes nobody and
  // replaces no member's keys.
  EXPECT_FALSE(std::get<Commit>(out.commit.content.body).path);
  // The staged diff holds the context the group would have after a merge. Alice's live group still
  // has the old one, which is what makes the tree hash comparison below possible.
  const auto& next = out.staged_commit.staged_diff().group_context;
  EXPECT_EQ(next.epoch, 2u);
  EXPECT_NE(next.tree_hash, t[0].group->public_group.group_context.tree_hash);
  ASSERT_TRUE(out.welcome);
  ASSERT_EQ(out.welcome->secrets.size(), 1u);
  // With the ratchet tree extension on, the published GroupInfo starts with the tree and ends with ExternalPub.
  ASSERT_TRUE(out.group_info);
  EXPECT_EQ(out.group_info->extensions.front().extension_type.code, ExtensionType::kRatchetTree);
  EXPECT_EQ(out.group_info->extensions.back().extension_type.code, ExtensionType::kExternalPub);
}

TEST(CommitCreation, RefusalsNameTheirReason) {
  Trio t = make_trio();
  const LeafNodeIndex alice = t[0].group->own_leaf_index, bob = t[1].group->own_leaf_index;
  struct Case {
    std::vector<Proposal> proposals;
    std::string expected;
  };
  const KeyPackage reused = t[1].key_package(kSuite);  // bob's signature key is already in the group
  // The welcome's secrets are sealed with the group's suite only: a new member of another
  // suite never gets that far.
  auto dave = Client::make(kSuite, "dave:1");
  const KeyPackage other_suite = dave->key_package(Ciphersuite::MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519);
  // No case is staged, not even the accepted one, so all of them run against alice's unchanged
  // epoch 1. Leaf 9 does not exist because the trio fills leaves 0 to 2.
  const Case cases[] = {
      {{RemoveProposal{alice}}, "The Commit tried to remove self from the group. This is not possible."},
      {{RemoveProposal{bob}, RemoveProposal{bob}}, "built"},  // identical own proposals share one reference
      {{RemoveProposal{9}}, "The remove proposal referenced a non-existing member."},
      {{AddProposal{reused}}, "Duplicate signature key in proposals and group."},
      {{AddProposal{other_suite}},
       "The add proposal's ciphersuite or protocol version do not match the ones in the group context."},
      {{ExternalInitProposal{{1}}}, "Found ExternalInit proposal in regular commit"},
      {{SelfRemoveProposal{}}, "The proposal type is not supported by all group members."},
  };
  for (const auto& c : cases) {
    CommitOptions o;
    o.own_proposals = c.proposals;
    EXPECT_EQ(build_error(t[0], o), c.expected);
  }
}

TEST(ProposalValidation, KeyAndRemovalChecks) {
  Trio t = make_trio();
  const MlsGroup& g = *t[0].group;
  const TreeDiff tree(g.public_group.tree.tree);
  const ValidationGroup vg{tree, g.public_group.group_context};
  // Queues are filled by hand and given straight to the single checks, without going through
  // build_commit. Each entry names its own sender, so one queue can mix proposals from leaf 0 and
  // leaf 1.
  const auto queue_of = [](std::vector<std::pair<Proposal, Sender>> items) {
    ProposalQueue q;
    for (auto& [p, s] : items) proposal_queue_add(q, queued_proposal_from_own_proposal(kSuite, p, s).value());
    return q;
  };
  // An update that keeps the member's encryption key.
  LeafNode same = *tree.leaf(1);
  // The update is a plain copy of leaf 1, so its encryption key is already in the tree. An update
  // has to bring a new key.
  auto q = queue_of({{UpdateProposal{same}, Sender::member(1)}});
  EXPECT_EQ(check_key_uniqueness(vg, q, SenderType::Member, 0, {}).error().message(),
            "Duplicate encryption key in proposals and group.");
  // A remove and an update of the same leaf.
  q = queue_of({{UpdateProposal{same}, Sender::member(1)}, {RemoveProposal{1}, Sender::member(0)}});
  // The text speaks of removes although one entry is an update. Both would change leaf 1, so the
  // check counts them together and accepts one per member.
  EXPECT_EQ(check_remove_proposals(vg, q).error().message(), "Duplicate remove proposals for the same member.");
  // An add whose init key is a member's encryption key.
  auto dave = Client::make(kSuite, "dave:1");
  KeyPackage kp = dave->key_package(kSuite);
  // Swapping the init key after the package was signed also leaves its signature stale. The
  // reported refusal is still the key clash, because this check looks at keys.
  kp.tbs.init_key = tree.leaf(2)->payload.encryption_key;
  q = queue_of({{AddProposal{kp}, Sender::member(0)}});
  EXPECT_EQ(check_key_uniqueness(vg, q, SenderType::Member, 0, {}).error().message(),
            "The HPKE init and encryption keys are the same.");
  // A branch-usage resumption PSK and a short nonce.
  q = queue_of({{PreSharedKeyProposal{PreSharedKeyId::resumption(ResumptionPskUsage::Branch, {1}, 0, Bytes(32, 0))},
                 Sender::member(0)}});
  // The Branch usage belongs to the creation of a subgroup, so an ordinary commit may only carry
  // Application. The nonce already has the expected 32 bytes, which leaves the usage as the only
  // fault.
  EXPECT_EQ(check_psk_proposals(q, kSuite).error().message(), "Usage mismatch. Expected either of `[Application]`, got `Branch`.");
  q = queue_of({{PreSharedKeyProposal{PreSharedKeyId::external({1}, Bytes(5, 0))}, Sender::member(0)}});
  EXPECT_EQ(check_psk_proposals(q, kSuite).error().message(), "Nonce length mismatch. Expected either of `32`, got `5`.");
  // An unknown context extension not named in the required capabilities.
  q = queue_of({{GroupContextExtensionsProposal{{Extension{ExtensionType{0xFF00}, {}}}}, Sender::member(0)}});
  EXPECT_EQ(check_context_extensions_proposal(vg, q).error().message(),
            "An extension in the group context extensions is not listed in the required capabilties' extension types.");
  // External commits.
  q = queue_of({{ExternalInitProposal{{1}}, Sender::member(0)}, {ExternalInitProposal{{2}}, Sender::member(0)}});
  EXPECT_EQ(check_external_commit_proposals(q).error().message(), "Multiple ExternalInit proposal found.");
  // With no proposals there is nothing to clash, so the members' existing keys must pass on their
  // own.
  EXPECT_TRUE(check_key_uniqueness(vg, ProposalQueue{}, SenderType::Member, 0, {}));
}

TEST(CommitStates, StagingMergingAndClearing) {
  Trio t = make_trio();
  Client& bob = t[1];
  CommitOptions update;
  update.force_self_update = true;
  commit_and_stage(bob, update);
  // Kept only to compare addresses. The next staging replaces the commit it points to, so it must
  // not be dereferenced after that.
  const StagedCommit* first = bob.group->pending_commit();
  ASSERT_TRUE(first);
  commit_and_stage(bob, update);  // a second staging replaces the first
  EXPECT_NE(bob.group->pending_commit(), first);
  EXPECT_TRUE(bob.group->aad.empty());
  EXPECT_EQ(bob.group->epoch(), 1u);
  // Clearing has to change both the state in memory and the stored row, otherwise a reload would
  // bring the abandoned commit back. The row is JSON text, so the quotes belong to the stored
  // bytes.
  ASSERT_TRUE(clear_pending_commit(*bob.group, bob.storage));
  EXPECT_TRUE(std::holds_alternative<Operational>(bob.group->group_state));
  EXPECT_EQ(bob.storage.row(labels::kGroupState, group_key_text(bob.group->group_id())), Bytes(std::string_view("\"Operational\"").begin(), std::string_view("\"Operational\"").end()));
  // Merging without a pending commit counts as success, so callers need not ask first. The epoch
  // check below shows that nothing moved.
  EXPECT_TRUE(merge_own_commit(*bob.group, bob.storage));  // nothing pending: no change
  EXPECT_EQ(bob.group->epoch(), 1u);

  // A received commit merged while an own commit is pending drops the own one.
  commit_and_stage(bob, update);
  // Bob and carol have now both committed from epoch 1, and only one of the commits can become
  // epoch 2. Carol's is the one delivered, so bob has to give up his.
  auto messages = commit_and_stage(t[2], update);
  // Passing all clients is fine because deliver skips the committer in its loop and merges her own
  // commit last.
  deliver(t[2], t.all(), messages);
  EXPECT_TRUE(std::holds_alternative<Operational>(bob.group->group_state));
  EXPECT_EQ(bob.group->epoch(), 2u);
  // The previous epoch's key pairs are gone, the new ones stored.
  EXPECT_TRUE(read_epoch_key_pairs(bob.storage, bob.group->group_id(), 1, bob.group->own_leaf_index).value().empty());
  EXPECT_FALSE(read_epoch_key_pairs(bob.storage, bob.group->group_id(), 2, bob.group->own_leaf_index).value().empty());
}

TEST(CommitStates, RemovedMemberBecomesInactive) {
  Trio t = make_trio();
  CommitOptions remove;
  remove.own_proposals = {RemoveProposal{t[2].group->own_leaf_index}};
  // Read before the removal, so that the later lookup asks for exactly the epoch carol took part
  // in.
  const std::uint64_t ending_epoch = t[2].group->epoch();
  // Proves that the keys exist now. Without this, the empty result after the merge could also come
  // from a wrong group id, epoch or leaf.
  ASSERT_FALSE(read_epoch_key_pairs(t[2].storage, t[2].group->group_id(), ending_epoch, t[2].group->own_leaf_index)
                   .value()
                   .empty());
  auto messages = commit_and_stage(t[0], remove);
  // Carol is still active when the loop reaches her, so she stages and merges the commit that
  // removes her. Her merge succeeds, and only afterwards is her group inactive.
  deliver(t[0], t.all(), messages);
  EXPECT_FALSE(t[2].group->is_active());
  // The evicted member keeps no private keys of the epoch it left.
  EXPECT_TRUE(read_epoch_key_pairs(t[2].storage, t[2].group->group_id(), ending_epoch, t[2].group->own_leaf_index)
                  .value()
                  .empty());
  EXPECT_EQ(t[2].storage.row(labels::kGroupState, group_key_text(t[2].group->group_id())),
            Bytes(std::string_view("\"Inactive\"").begin(), std::string_view("\"Inactive\"").end()));
  // An evicted member gets an error here, whereas an active member with nothing pending gets a
  // success.
  auto refused = merge_own_commit(*t[2].group, t[2].storage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Tried to use a group after being evicted from it.");
  // The same export is tried on both sides: carol's inactive group must refuse it, while alice's
  // group goes on giving secrets.
  EXPECT_FALSE(export_secret(*t[2].group, "x", {}, 16));
  EXPECT_TRUE(export_secret(*t[0].group, "x", {}, 16));
}

TEST(CommitStates, PastEpochsKeptUpToTheConfiguredCount) {
  MlsGroupJoinConfig config = test_join_config();
  config.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(2);
  Trio t = make_trio(config);
  CommitOptions update;
  update.force_self_update = true;
  // Three commits take the group from epoch 1 to 4, leaving epochs 1, 2 and 3 behind. With a limit
  // of 2, epoch 1 drops out and the list reads 2, 3, oldest first.
  for (int i = 0; i < 3; ++i) deliver(t[0], t.all(), commit_and_stage(t[0], update));
  const auto& past = t[1].group->message_secrets_store.past_epoch_trees;
  ASSERT_EQ(past.size(), 2u);
  EXPECT_EQ(past[0].epoch, 2u);
  EXPECT_EQ(past[1].epoch, 3u);
  // A kept epoch also remembers the members it had, here all three.
  EXPECT_EQ(past[1].leaves.size(), 3u);
}

// A join configuration the holder changed after loading is stored by the next merge, in
// the merge's own unit; until then, and with the flag down, the row stays as it was.
TEST(CommitStates, AMergeStoresTheJoinConfigurationTheHolderChanged) {
  Trio t = make_trio();
  const std::string key = group_key_text(Bytes{'a', 'b'});
  // Reads the row anew on each call, so the checks before and after a merge see what storage holds
  // at that moment and not a cached text.
  const auto stored = [&] {
    auto r = t[1].storage.row(labels::kJoinConfig, key);
    return r ? std::string(r->begin(), r->end()) : std::string("<none>");
  };
  const std::string before = stored();
  ASSERT_NE(before.find(R"("past_epoch_deletion_policy":0)"), std::string::npos) << before;
  CommitOptions update;
  update.force_self_update = true;
  deliver(t[0], t.all(), commit_and_stage(t[0], update));
  EXPECT_EQ(stored(), before) << "an unchanged configuration is not written";

  MlsGroup& g = *t[1].group;
  // The three settings go together: the configuration to be stored, the limit the live store works
  // with, and the flag that makes the next merge write the row.
  g.join_config.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(8);
  g.message_secrets_store.max_epochs = 8;
  g.join_config_changed = true;
  EXPECT_EQ(stored(), before);
  deliver(t[0], t.all(), commit_and_stage(t[0], update));
  EXPECT_NE(stored().find(R"("past_epoch_deletion_policy":8)"), std::string::npos) << stored();
  // The merge lowers the flag once the row is written, so later merges leave the row alone until
  // the holder changes the configuration again.
  EXPECT_FALSE(g.join_config_changed);
  // Epoch 1 was left while the limit was still 0, so it is gone. Raising the limit only helps from
  // then on: the second delivery leaves epoch 2, and that one is kept.
  ASSERT_EQ(g.message_secrets_store.past_epoch_trees.size(), 1u) << "the epoch it just left is kept";
  EXPECT_EQ(g.message_secrets_store.past_epoch_trees[0].epoch, 2u);
}

TEST(Persistence, KeyTextsAndRowsOfAStoredGroup) {
  EXPECT_EQ(group_key_text(Bytes{'a', 'b'}), R"({"value":{"vec":[97,98]}})");
  // The epoch and the leaf index follow the group key as decimal digits with nothing between them:
  // epoch 3 and leaf 0 give "30".
  EXPECT_EQ(epoch_key_pairs_id(Bytes{'a', 'b'}, 3, 0), R"({"value":{"vec":[97,98]}}30)");
  const Bytes row_key = mls_kv_key("GroupState", venlox::crypto::as_bytes(group_key_text(Bytes{'a', 'b'})));
  // The row key is the label, the key text and two closing bytes. The explicit length 2 is needed
  // because the first of them is zero, where a plain C string would end.
  const std::string expected = std::string("GroupState") + R"({"value":{"vec":[97,98]}})" + std::string("\x00\x01", 2);
  EXPECT_EQ(row_key, Bytes(expected.begin(), expected.end()));

  Trio t = make_trio();
  const auto& rows = t[1].storage;
  const std::string key = group_key_text(Bytes{'a', 'b'});
  const auto text = [&](std::string_view label) {
    auto r = rows.row(label, key);
    return r ? std::string(r->begin(), r->end()) : std::string("<none>");
  };
  EXPECT_EQ(text(labels::kOwnLeafNodeIndex), "1");
  // Compared as one whole text, so the names, the order of the fields and the absence of spaces
  // are all part of the stored form.
  EXPECT_EQ(text(labels::kJoinConfig),
            R"({"wire_format_policy":{"outgoing":"AlwaysCiphertext","incoming":"AlwaysCiphertext"},"padding_size":0,)"
            R"("past_epoch_deletion_policy":0,"number_of_resumption_psks":0,"use_ratchet_tree_extension":true,)"
            R"("sender_ratchet_configuration":{"out_of_order_tolerance":5,"maximum_forward_distance":1000}})");
  EXPECT_EQ(text(labels::kGroupState), "\"Operational\"");
  // The tree row is binary, not JSON, and opens with the layout number 1 in two bytes, high byte
  // first.
  EXPECT_EQ(rows.row(labels::kTree, key)->at(0), 0x00);
  EXPECT_EQ(rows.row(labels::kTree, key)->at(1), 0x01);
  // The hash differs from run to run, so only its form is checked: a JSON array of numbers.
  EXPECT_EQ(text(labels::kInterimTranscriptHash).front(), '[');
  // Reads of missing rows are empty lists; deleting a missing proposal queue succeeds.
  MemoryStorage empty;
  EXPECT_TRUE(read_epoch_key_pairs(empty, Bytes{'z'}, 1, 0).value().empty());
  EXPECT_TRUE(read_proposal_queue_refs(empty, Bytes{'z'}).value().empty());
  EXPECT_TRUE(delete_stored_proposals(empty, Bytes{'z'}));
}

TEST(Persistence, AFullResumptionPskStoreKeepsItsPlaceAcrossAReload) {
  Trio t = make_trio();
  MlsGroup& g = *t[1].group;
  g.resumption_psk_store = ResumptionPskStore(2);
  // The store has two places. Epochs 1 and 2 fill them, then 3 overwrites 1 in the first place,
  // which is why the row below lists 3 before 2 and has its cursor at 3.
  for (std::uint8_t epoch : {1, 2, 3}) g.resumption_psk_store.add(epoch, Secret::adopt(Bytes{epoch}));
  ASSERT_TRUE(store_group(t[1].storage, g));
  const auto row = t[1].storage.row(labels::kResumptionPsk, group_key_text(g.group_id())).value();
  EXPECT_EQ(std::string(row.begin(), row.end()),
            R"({"max_number_of_secrets":2,"resumption_psk":[[3,{"secret":{"value":{"vec":[3]}}}],)"
            R"([2,{"secret":{"value":{"vec":[2]}}}]],"cursor":3})");
  auto loaded = load_group(t[1].storage, g.group_id()).value();
  ASSERT_TRUE(loaded);
  // The next epoch replaces the oldest kept one (2), as it would have without the reload.
  loaded->resumption_psk_store.add(4, Secret::adopt(Bytes{4}));
  // After three adds the cursor points to the second place (3 modulo 2 is 1), which holds epoch 2.
  // If the cursor were lost and started at 0 again, the add would overwrite epoch 3, the newest
  // one.
  EXPECT_TRUE(loaded->resumption_psk_store.get(3));
  EXPECT_TRUE(loaded->resumption_psk_store.get(4));
  EXPECT_FALSE(loaded->resumption_psk_store.get(2));
}

TEST(Persistence, StoredGroupStateAndTreeForms) {
  Trio t = make_trio();
  MemoryStorage& storage = t[1].storage;
  const Bytes id = t[1].group->group_id();
  const std::string key = group_key_text(id);
  // Overwrites a single row of an otherwise valid group and loads all of it again, giving the
  // state's name or the error text. The changed row stays in place for the following calls.
  const auto load_with = [&](std::string_view label, ByteView value) -> std::string {
    EXPECT_TRUE(storage.put(label, venlox::crypto::as_bytes(key), value));
    auto loaded = load_group(storage, id);
    if (!loaded) return loaded.error().text();
    const MlsGroupState& s = (*loaded)->group_state;
    return std::holds_alternative<Operational>(s) ? "Operational" : std::holds_alternative<Inactive>(s) ? "Inactive" : "Pending";
  };
  // A state without data may be written as a bare name or as a map with null. A pending commit
  // carries data, so a bare name is refused both for PendingCommit itself and for the Member
  // inside it.
  const std::pair<std::string_view, std::string_view> states[] = {
      {R"({"Operational":null})", "Operational"},
      {R"("Inactive")", "Inactive"},
      {R"("PendingCommit")", "invalid type: unit variant, expected newtype variant"},
      {R"({"PendingCommit":"Member"})", "invalid type: unit variant, expected newtype variant"},
      {R"("Paused")", "unknown variant `Paused`, expected one of `PendingCommit`, `Operational`, `Inactive`"},
  };
  for (const auto& [text, expected] : states)
    EXPECT_EQ(load_with(labels::kGroupState, venlox::crypto::as_bytes(text)), expected) << text;
  // The last table entry left an unreadable state row behind. A good one is put back so that the
  // errors below come from the tree row.
  ASSERT_TRUE(storage.put(labels::kGroupState, venlox::crypto::as_bytes(key), venlox::crypto::as_bytes("\"Operational\"")));
  EXPECT_EQ(load_with(labels::kTree, Bytes{0x00, 0x02, 0x00}), "unknown tree layout 2");
  // The tree itself is complete and valid, so the one byte appended to it is the only thing to
  // complain about.
  Bytes trailing = encode_tree(t[1].group->public_group.tree);
  trailing.push_back(0);
  EXPECT_EQ(load_with(labels::kTree, trailing), "1 bytes left after the tree");
}

TEST(Persistence, AFailedWriteInsideAMergeLeavesThePreviousEpochLoadable) {
  Trio t = make_trio();
  Client& bob = t[1];
  CommitOptions update;
  update.force_self_update = true;
  auto messages = commit_and_stage(t[0], update);
  // Opening the commit moves bob's ratchet and the merge writes the state, the tree and
  // several rows: the caller holds one unit across both. Let the disk fill after four writes.
  bob.storage.fail_put_after = 4;
  // Both steps run in one storage unit, so the failing write must also undo the rows that were
  // already written. The last argument turns a storage failure of the unit itself into the same
  // error type.
  auto merged = run_as_unit(
      bob.storage,
      [&]() -> std::expected<void, MergeCommitError> {
        auto staged = stage_received_commit(*bob.group, bob.storage, messages.commit);
        // Staging fails with another error type than merging, so its text is wrapped to fit the
        // one return type of the unit.
        if (!staged) return std::unexpected(MergeCommitError::wrap(MergeCommitError::Internal, InternalLibraryError::custom(staged.error().message())));
        return merge_commit_into_group(*bob.group, bob.storage, std::move(*staged));
      },
      [](const StorageError&) { return MergeCommitError::of(MergeCommitError::Storage); });
  ASSERT_FALSE(merged);
  // This is the text of the Storage kind. A failure while staging would have come out as an
  // internal error, so the match shows that the write failed in the merge.
  EXPECT_EQ(merged.error().message(), "Error writing updated group data to storage.");
  bob.storage.fail_put_after.reset();
  // Bob's group in memory went through the failed attempt, so the test carries on from a fresh
  // load and takes only the group id from the old object.
  auto loaded = load_group(bob.storage, bob.group->group_id()).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->epoch(), 1u);
  EXPECT_FALSE(read_epoch_key_pairs(bob.storage, loaded->group_id(), 1, loaded->own_leaf_index).value().empty());
  // The reloaded previous state still processes the commit and reaches the committer's epoch.
  auto again = stage_received_commit(*loaded, bob.storage, messages.commit);
  // A message key can be used once. Had the ratchet step of the failed attempt stayed in storage,
  // opening the same commit again would fail here.
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(merge_commit_into_group(*loaded, bob.storage, std::move(*again)));
  ASSERT_TRUE(merge_own_commit(*t[0].group, t[0].storage));
  // The epoch authenticator is derived from the epoch's secrets, so equal values show that both
  // sides reached the same epoch with the same keys, not just the same number.
  EXPECT_TRUE(epoch_authenticator(*loaded) == epoch_authenticator(*t[0].group));
}

TEST(Persistence, APendingCommitSurvivesAReload) {
  Trio t = make_trio();
  CommitOptions update;
  update.force_self_update = true;
  auto messages = commit_and_stage(t[0], update);
  // This is a second object for alice's group, read from storage alone. The original stays in
  // epoch 1 and is not used for the merge.
  auto loaded = load_group(t[0].storage, t[0].group->group_id()).value();
  ASSERT_TRUE(loaded && loaded->pending_commit());
  // The merge needs the new private keys that belong to the commit, so they must have been stored
  // along with the pending state.
  ASSERT_TRUE(merge_own_commit(*loaded, t[0].storage));
  auto staged = stage_received_commit(*t[1].group, t[1].storage, messages.commit).value();
  ASSERT_TRUE(merge_commit_into_group(*t[1].group, t[1].storage, std::move(staged)));
  EXPECT_TRUE(epoch_authenticator(*loaded) == epoch_authenticator(*t[1].group));
}

TEST(TreeLayout, SmallestTreeAndIntegerForms) {
  EXPECT_EQ(encode_tree(TreeSync{}), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  TreeSync t;
  // Two blank leaves need exactly one parent between them, since a tree of n leaves has n - 1
  // parents.
  t.tree.leaf_nodes = {std::nullopt, std::nullopt};
  t.tree.parent_nodes = {ParentNode{{}, {}, {1, 300}}};
  t.tree_hash = Bytes(300, 7);
  const Bytes b = encode_tree(t);
  // 300 does not fit in seven bits, so it takes two bytes, low part first: 300 = 2 * 128 + 44,
  // giving 44 with the high bit set (0xAC) and then 0x02. It appears twice, once from the parent's
  // list {1, 300} and once as the length of the 300-byte hash.
  const Bytes expected_head{0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x01, 0xAC, 0x02, 0x00, 0x00, 0xAC, 0x02};
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), b.begin()));
  EXPECT_EQ(read_tree_value(b).value().tree.parent_nodes, t.tree.parent_nodes);
  Bytes trailing = b;
  trailing.push_back(9);
  EXPECT_EQ(read_tree_value(trailing).error().kind, MlsStorageError::Kind::TrailingTreeBytes);
  // The error carries the layout number it found, here 2.
  EXPECT_EQ(read_tree_value(Bytes{0x00, 0x02}).error().value, 2u);
}

TEST(TreeLayout, CapabilityVersionsKeepTheirCodes) {
  TreeSync t;
  LeafNode leaf;
  // A version this library does not know must survive storage unchanged, because the leaf that
  // lists it has to compare equal after reading.
  leaf.payload.capabilities.versions = {kMls10, ProtocolVersion{2}};
  t.tree.leaf_nodes = {leaf};
  const Bytes b = encode_tree(t);
  const Bytes versions{0x02, 0x00, 0x01, 0x02};  // two versions: MLS 1.0, then Other 2
  // Searched for anywhere in the encoding, since the offset depends on the fields written before
  // the versions.
  EXPECT_NE(std::search(b.begin(), b.end(), versions.begin(), versions.end()), b.end());
  EXPECT_EQ(tree_sync_of(read_tree_value(b).value()).tree.leaf_nodes, t.tree.leaf_nodes);
}

TEST(TreeLayout, AGroupTreeRoundTrips) {
  Trio t = make_trio();
  const TreeSync& tree = t[0].group->public_group.tree;
  // Reading gives the stored form of the tree first, and tree_sync_of turns that into the type the
  // group works with. The three parts are compared one by one so that a failure names the part
  // that differs.
  auto back = tree_sync_of(read_tree_value(encode_tree(tree)).value());
  EXPECT_EQ(back.tree.leaf_nodes, tree.tree.leaf_nodes);
  EXPECT_EQ(back.tree.parent_nodes, tree.tree.parent_nodes);
  EXPECT_EQ(back.tree_hash, tree.tree_hash);
}

TEST(GroupInfoExport, TwoExtensionsAndAFreshTag) {
  Trio t = make_trio();
  const MlsGroup& g = *t[1].group;
  // Bob did not make the last commit. Any member can export the current epoch under its own
  // signature, so the signer must be bob's leaf and his public key must verify it.
  auto info = make_current_group_info(g, t[1].signer).value();
  ASSERT_EQ(info.extensions.size(), 2u);
  EXPECT_EQ(info.extensions[0].extension_type.code, ExtensionType::kRatchetTree);
  EXPECT_EQ(info.extensions[1].extension_type.code, ExtensionType::kExternalPub);
  EXPECT_EQ(info.confirmation_tag, g.public_group.confirmation_tag);
  EXPECT_EQ(info.signer, g.own_leaf_index);
  EXPECT_TRUE(verify_group_info(info, signature_scheme(kSuite), t[1].signer.public_key()));
  // The encoding is exactly the signed bytes followed by the signature.
  const Bytes encoded = serialize_group_info(info).value();
  // Compares only as many bytes as were signed; the signature after them is not covered here.
  EXPECT_TRUE(std::equal(info.tbs_bytes->begin(), info.tbs_bytes->end(), encoded.begin()));
  Extensions list = info.extensions;
  // A refused extension must leave the list as it was, which the size check after it confirms. The
  // list is a copy, so info keeps its own extensions.
  EXPECT_EQ(add_group_info_extension(list, make_external_pub_extension(Bytes{1})).error().message(),
            "The provided extension list contains duplicate extensions.");
  EXPECT_EQ(list.size(), 2u);
}

TEST(WelcomeSecrets, PathSecretsFollowTheCommittersPath) {
  Trio t = make_trio();  // leaves: alice 0, bob 1, carol 2
  // Builds one commit by bob that adds the joiner, opens the joiner's entry in the welcome and
  // returns the path secret found there, if any. Nothing is staged, so both calls below start from
  // the same epoch and the joiner lands on leaf 3 each time.
  const auto path_secret_of = [&](bool with_path, Client& joiner, LeafNodeIndex expected_leaf) {
    CommitOptions add;
    const KeyPackage kp = joiner.key_package(kSuite);
    add.own_proposals = {AddProposal{kp}};
    add.force_self_update = with_path;
    auto out = build(t[1], add);  // bob commits
    const auto& entry = out.welcome->secrets.at(0);
    EXPECT_EQ(entry.new_member, key_package_reference(kp).value());
    // The encrypted GroupInfo is passed too because MLS uses it as the context when sealing the
    // secrets. An entry moved to another welcome would not open.
    auto secrets = decrypt_group_secrets(joiner.bundle_for(kp).private_init_key, entry.encrypted_group_secrets,
                                         out.welcome->encrypted_group_info, kSuite)
                       .value();
    EXPECT_EQ(out.staged_commit.add_proposals().size(), 1u);
    EXPECT_EQ(std::get<MemberStagedCommitState>(out.staged_commit.state).staged_diff.staged_diff.diff.leaf_diff.count(expected_leaf), 1u);
    return std::move(secrets.path_secret);
  };
  auto dave = Client::make(kSuite, "dave:1");
  EXPECT_FALSE(path_secret_of(false, *dave, 3));
  // With a path, dave (leaf 3) meets bob (leaf 1) at the root: the last path secret.
  auto with = path_secret_of(true, *dave, 3);
  ASSERT_TRUE(with);
  // A path secret has the length of the suite's hash output.
  EXPECT_EQ(with->size(), suite_hash_length(kSuite));
}

TEST(WelcomeSecrets, AJoinerWithAPathSecretHoldsThePathKeys) {
  Trio t = make_trio();
  auto dave = Client::make(kSuite, "dave:1");
  CommitOptions add;
  const KeyPackage kp = dave->key_package(kSuite);
  add.own_proposals = {AddProposal{kp}};
  add.force_self_update = true;
  auto messages = commit_and_stage(t[2], add);
  deliver(t[2], t.all(), messages);
  // Dave joins after carol's merge and from the welcome alone. The join has to derive the path
  // keys from the secret in it and store them.
  dave->group = join_from_welcome(dave->storage, *messages.welcome, test_join_config()).value();
  // carol (leaf 2) is dave's sibling: he holds his leaf's key, their parent's and the root's,
  // and a later commit by alice reaches him.
  EXPECT_EQ(read_epoch_key_pairs(dave->storage, dave->group->group_id(), dave->group->epoch(), 3).value().size(), 3u);
  CommitOptions update;
  update.force_self_update = true;
  std::vector<Client*> everyone = t.all();
  everyone.push_back(dave.get());
  // Alice's path reaches leaves 2 and 3 through their common parent, so dave can open it only with
  // the parent key he derived from the path secret.
  deliver(t[0], everyone, commit_and_stage(t[0], update));
  EXPECT_TRUE(epoch_authenticator(*dave->group) == epoch_authenticator(*t[0].group));
}

TEST(Persistence, SignatureKeyPairsAreStoredUnderTheirIdentity) {
  MemoryStorage storage;
  auto pair = generate_signature_key_pair(SignatureScheme::MLDSA44).value();
  // An absent pair is an empty result, not an error: value() succeeds and the optional inside it
  // holds nothing.
  EXPECT_FALSE(read_signature_key_pair(storage, pair.public_key(), SignatureScheme::MLDSA44).value());
  ASSERT_TRUE(write_signature_key_pair(storage, pair));
  auto back = read_signature_key_pair(storage, pair.public_key(), SignatureScheme::MLDSA44).value();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), pair.public_key());
  EXPECT_TRUE(std::equal(back->private_key().begin(), back->private_key().end(), pair.private_key().begin()));
  // The same public key under another scheme is another identity.
  EXPECT_FALSE(read_signature_key_pair(storage, pair.public_key(), SignatureScheme::ED25519).value());
}

TEST(ExternalCommit, AJoinerEntersFromThePublishedGroupInfo) {
  Trio t = make_trio();
  auto dave = Client::make(kSuite, "dave:1");
  const GroupInfo info = make_current_group_info(*t[1].group, t[1].signer).value();
  auto joined = build_external_commit(dave->storage, info, dave->credential, dave->signer, {}, test_join_config());
  ASSERT_TRUE(joined) << joined.error().message();
  // An outsider has no keys of the current epoch to encrypt with, so this commit is a public
  // message even though the join configuration asks for ciphertext.
  EXPECT_TRUE(std::holds_alternative<PublicMessage>(joined->commit.body));
  ASSERT_TRUE(joined->group.pending_commit());
  // The stored state is the external pending commit until the merge.
  auto loaded = load_group(dave->storage, info.group_context.group_id).value();
  ASSERT_TRUE(loaded && loaded->pending_commit());
  // Only the group is moved out. joined->commit stays usable and is handed to the members next.
  dave->group = std::move(joined->group);
  for (Client* c : t.all()) {
    auto staged = stage_received_commit(*c->group, c->storage, joined->commit);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(merge_commit_into_group(*c->group, c->storage, std::move(*staged)));
  }
  // The joiner is its own committer and therefore merges its pending commit instead of processing
  // the message.
  ASSERT_TRUE(merge_own_commit(*dave->group, dave->storage));
  EXPECT_EQ(dave->group->own_leaf_index, 3u);
  EXPECT_EQ(dave->group->epoch(), 2u);
  EXPECT_TRUE(epoch_authenticator(*dave->group) == epoch_authenticator(*t[0].group));
  // dave commits next and everyone follows.
  std::vector<Client*> everyone = t.all();
  everyone.push_back(dave.get());
  CommitOptions update;
  update.force_self_update = true;
  // An ordinary commit by dave shows that he is a full member: the others accept his leaf and can
  // open his path.
  deliver(*dave, everyone, commit_and_stage(*dave, update));
  EXPECT_TRUE(epoch_authenticator(*dave->group) == epoch_authenticator(*t[2].group));
}

TEST(ExternalCommit, AResyncRemovesTheOldLeafInTheSameCommit) {
  Trio t = make_trio();
  auto carol_again = Client::make(kSuite, "carol:1");
  const GroupInfo info = make_current_group_info(*t[0].group, t[0].signer).value();
  // The new client shares carol's name but has its own signer and empty storage, like a device
  // that lost its state. The last argument names the old leaf to remove.
  auto joined = build_external_commit(carol_again->storage, info, carol_again->credential, carol_again->signer, {},
                                      test_join_config(), LeafNodeIndex{2});
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->group.own_leaf_index, 2u);  // the freed leaf is the leftmost free one
  // The old carol is in this list as well. She processes the commit that replaces her and ends up
  // inactive, while alice and bob move on with the new client.
  for (Client* c : t.all()) {
    auto staged = stage_received_commit(*c->group, c->storage, joined->commit);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(merge_commit_into_group(*c->group, c->storage, std::move(*staged)));
  }
  EXPECT_FALSE(t[2].group->is_active());
  carol_again->group = std::move(joined->group);
  ASSERT_TRUE(merge_own_commit(*carol_again->group, carol_again->storage));
  EXPECT_TRUE(epoch_authenticator(*carol_again->group) == epoch_authenticator(*t[1].group));
}
