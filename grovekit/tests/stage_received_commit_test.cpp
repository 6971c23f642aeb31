// Staging received commits: the order of the checks and the error each one gives, path
// decryption failures, external commits (references, removals, the joiner's leaf), members
// removed by a commit, commits without path, unreadable key pairs, and the commit key
// schedule (PSK count, unknown PSKs, the members' external init secret).
#include <algorithm>

#include "grovekit/external_commit.hpp"
#include "message_protection.hpp"
#include "stage_received_commit.hpp"
#include "stored_nodes.hpp"
#include "stored_tree.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

// An index no real leaf has. It stands for the joiner's own leaf while its commit is built, since
// its place is settled only once the proposals are applied.
constexpr LeafNodeIndex kNoLeafYet = UINT32_MAX;
// A new member's commit carries no leaf index in MLS, so the 0 does not point at alice.
const Sender kJoiner{SenderType::NewMemberCommit, 0};

// A leaf must list SelfRemove before the group can use it, so both the creator's leaf and the key
// packages below take these capabilities.
Capabilities with_self_remove() {
  Capabilities c = default_capabilities();
  c.proposals.push_back(ProposalType{ProposalType::kSelfRemove});
  return c;
}

// alice (leaf 0) creates the group and adds bob (1) and carol (2); handshake messages are
// public and every leaf accepts SelfRemove proposals.
ClientSet make_group() {
  MlsGroupJoinConfig config = test_join_config();
  // Plaintext handshake messages are what lets `content_of` take a PublicMessage out of every
  // commit; on a private one its `std::get` would throw.
  config.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, IncomingWireFormatPolicy::Mixed};
  ClientSet g;
  for (const char* name : {"alice:1", "bob:1", "carol:1"}) g.clients.push_back(Client::make(kSuite, name));
  GroupCreateConfig create{kSuite, config, Bytes{'s', 'c'}, with_self_remove(), {}, {}};
  g[0].group = create_group(g[0].storage, g[0].signer, g[0].credential, create).value();
  KeyPackageOptions options;
  options.leaf_capabilities = with_self_remove();
  std::vector<KeyPackage> kps;
  // Each key package is built into its owner's storage, the same storage that `join_from_welcome`
  // is given below.
  for (std::size_t i : {1, 2}) kps.push_back(build_key_package(kSuite, g[i].signer, g[i].credential, options, g[i].storage).value().key_package);
  CommitOptions add;
  // The order decides the leaves: bob's Add comes first and fills leaf 1, carol's fills leaf 2.
  // The tests rely on these numbers.
  add.own_proposals = {AddProposal{kps[0]}, AddProposal{kps[1]}};
  auto messages = commit_and_stage(g[0], std::move(add));
  // There is no other member to deliver to yet, so the receiver list is empty; bob and carol enter
  // through the Welcome.
  deliver(g[0], {}, messages);
  for (std::size_t i : {1, 2})
    g[i].group = join_from_welcome(g[i].storage, *messages.welcome, config).value();
  return g;
}

// Looks up the pairs under the group's current epoch and own leaf, so the result belongs to that
// epoch only and must be read again after a merge.
std::vector<EncryptionKeyPair> epoch_key_pairs(Client& c) {
  const MlsGroup& g = *c.group;
  return read_epoch_key_pairs(c.storage, g.group_id(), g.epoch(), g.own_leaf_index).value();
}

// Stages `content` as `receiver` would after the message checks, with its stored key pairs.
std::expected<StagedCommit, StageCommitError> stage_as(Client& receiver, const AuthenticatedContent& content) {
  return stage_received_commit_content(*receiver.group, content, epoch_key_pairs(receiver), {}, receiver.storage);
}
// Returns "staged" on success, so a commit that should have been refused appears as a plain
// mismatch.
std::string stage_error(Client& receiver, const AuthenticatedContent& content) {
  auto staged = stage_as(receiver, content);
  return staged ? std::string("staged") : staged.error().message();
}

// A commit as framed by `sender` in the group's epoch; staging trusts its signature, and
// the confirmation tag is only compared after the key schedule.
AuthenticatedContent commit_content(const MlsGroup& g, Sender sender, Commit commit) {
  // Signature and tag are filler bytes. A case built with this must fail before the tag
  // comparison, or it would report an invalid tag instead of the error it is meant to show.
  return {WireFormat::PublicMessage, FramedContent{g.group_id(), g.epoch(), sender, {}, std::move(commit)},
          FramedContentAuthData{Bytes(64, 1), Bytes(32, 2)}};
}

// Returns a copy, so tests can alter the content while the message stays as sent.
AuthenticatedContent content_of(const MlsMessage& m) {
  const auto& pub = std::get<PublicMessage>(m.body);
  return {WireFormat::PublicMessage, pub.content, pub.auth};
}
// Frames with the message secrets of `g`, so call it while `g` is still in the epoch the content
// was made for.
MlsMessage as_message(const AuthenticatedContent& content, const MlsGroup& g) {
  return MlsMessage{kMls10, make_public_message(content, g.ciphersuite(), g.message_secrets_store.message_secrets).value()};
}
// Gives a reference into the content, so edits through it change the commit in place. Nothing is
// signed again afterwards, which works because staging the content does not check the message
// signature.
Commit& commit_of(AuthenticatedContent& content) { return std::get<Commit>(content.content.body); }

// A proposal `from` sends, as the other members keep it after processing it.
QueuedProposal proposal_from(Client& from, Proposal proposal) {
  const MlsGroup& g = *from.group;
  auto content = frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(g.own_leaf_index),
                                        std::move(proposal), g.public_group.group_context, from.signer)
                     .value();
  // The queued proposal carries a reference computed from the signed content. A commit names the
  // proposal by that reference, so the receiver must hold this same proposal to resolve it.
  return queued_proposal_from_message(g.ciphersuite(), content).value();
}

// An external commit by `joiner` into `group`'s epoch, built as a joiner builds one: the
// ExternalInit first, then `extra` (the joiner's own proposals, or stored ones it refers to),
// a fresh path and a confirmation tag from the external init secret.
AuthenticatedContent external_commit(Client& joiner, const MlsGroup& group, std::vector<QueuedProposal> extra) {
  const Ciphersuite suite = group.ciphersuite();
  // The test reads the group's external secret directly; a real joiner would know only the public
  // key derived from it.
  const Bytes external_pub = external_public_key(suite, group.group_epoch_secrets.external_secret).value();
  // Yields two matching halves: `kem_output` travels in the commit, while `init_secret` stays here
  // and feeds the key schedule. Members recover the same init secret from the KEM output.
  auto init = external_init_for_joiner(suite, external_pub).value();
  ProposalQueue queue;
  // ExternalInit has to be queued first: a test below edits `proposals[0]` and expects to find it
  // there.
  proposal_queue_add(queue, queued_proposal_from_own_proposal(suite, ExternalInitProposal{init.kem_output}, kJoiner).value());
  for (auto& q : extra) proposal_queue_add(queue, std::move(q));
  // All changes go to a working copy, so `group` stays in its epoch and can later receive the
  // commit.
  WorkingPublicState state = empty_public_group_diff(group.public_group);
  // Proposals are applied before the path is built, because a removal can free the leaf the joiner
  // then occupies.
  auto applied = apply_selected_proposals(state, queue, kNoLeafYet).value();
  auto path = build_commit_path(state, CommitKind{joiner.credential}, {}, {}, joiner.signer, std::nullopt,
                                applied.extensions, kNoLeafYet)
                  .value();
  // Framed and signed against the context of the epoch being left, not against the changed working
  // state.
  auto content = frame_and_sign_content(WireFormat::PublicMessage, {}, kJoiner,
                                        Commit{proposals_for_commit(queue), path.update_path},
                                        group.public_group.group_context, joiner.signer)
                     .value();
  // The order matters from here on. The confirmed transcript hash covers the signed commit, so it
  // can advance only after signing. The encoded context contains that hash and feeds the next
  // epoch's secrets, so it must be encoded after the advance.
  EXPECT_TRUE(advance_confirmed_transcript_hash(state, content));
  const Bytes context = encode_group_context(state.group_context).value();
  auto next = next_epoch_secrets(suite, init.init_secret, std::move(path.commit_secret), {}, context).value();
  // The tag comes last, since it needs both the new confirmation key and the new transcript hash.
  // A wrong order above would surface at the receiver as an invalid confirmation tag.
  content.auth.confirmation_tag =
      confirmation_tag(suite, next.secrets.confirmation_key, state.group_context.confirmed_transcript_hash);
  return content;
}
// A proposal queued this way is the joiner's own and goes into the commit by value, whereas one
// from `proposal_from` goes in by reference. The external commit rules treat the two differently.
QueuedProposal joiner_proposal(Proposal p) { return queued_proposal_from_own_proposal(kSuite, std::move(p), kJoiner).value(); }

using Case = Refusal<AuthenticatedContent>;

// Staging writes nothing, so every refusal leaves the stored rows alone.
void expect_errors(Client& receiver, const std::vector<Case>& cases) {
  expect_refusals(receiver, cases, [&](const AuthenticatedContent& c) { return stage_error(receiver, c); });
}

// The epoch decides whether the PSK can be found: the group starts at 0 and one commit takes it to
// 1, so epoch 99 is not among those kept.
PreSharedKeyId resumption_psk(const MlsGroup& g, std::uint64_t epoch) {
  return PreSharedKeyId::resumption(ResumptionPskUsage::Application, g.group_id(), epoch, Bytes(32, 5));
}

}  // namespace

TEST(StageCommit, ChecksRunInOrderAndNameTheirError) {
  ClientSet g = make_group();
  MlsGroup& bob = *g[1].group;
  const Sender alice = Sender::member(0);
  // A stored proposal that removes the committer.
  bob.pending_proposals.push_back(proposal_from(g[1], RemoveProposal{0}));
  // Copied now, because `back()` will mean another proposal once the PSK proposal is pushed below.
  const Bytes remove_alice = bob.pending_proposals.back().proposal_reference;
  const Bytes unknown(32, 9);

  std::vector<Case> cases;
  // Carries two faults, an old epoch (0 instead of 1) and an unknown reference. The epoch error
  // must win, which pins the order of the two checks.
  AuthenticatedContent old = commit_content(bob, alice, Commit{{unknown}, std::nullopt});
  old.content.epoch -= 1;
  cases.push_back({"previous epoch, before any proposal", old, "The epoch of the group context and PublicMessage didn't match."});
  // The body is swapped after framing, so epoch, sender and tag remain acceptable and only the
  // content type is wrong.
  AuthenticatedContent proposal = commit_content(bob, alice, {});
  proposal.content.body = Proposal{RemoveProposal{2}};
  cases.push_back({"not a commit", proposal, "stage_commit was called with an PublicMessage that is not a Commit."});
  cases.push_back({"unknown reference", commit_content(bob, alice, Commit{{unknown}, std::nullopt}),
                   "The proposal queue is missing a proposal for the commit."});
  cases.push_back({"committer removes itself", commit_content(bob, alice, Commit{{Proposal{RemoveProposal{0}}}, std::nullopt}),
                   "The committer can't remove themselves."});
  // The same removal as the case before, but reached through the stored proposal: references must
  // be resolved before the committer check can see it.
  cases.push_back({"committer removed by reference", commit_content(bob, alice, Commit{{remove_alice}, std::nullopt}),
                   "The committer can't remove themselves."});
  // This commit is empty and pathless too, which alone would give the path error, so the sender
  // type is evidently checked earlier.
  cases.push_back({"external sender", commit_content(bob, Sender{SenderType::External, 0}, {}),
                   "The sender is of type external, which is not valid."});
  cases.push_back({"new member proposal sender", commit_content(bob, Sender{SenderType::NewMemberProposal, 0}, {}),
                   "The sender is of type NewMemberProposal, which is not valid."});
  cases.push_back({"external init in a member's commit",
                   commit_content(bob, alice, Commit{{Proposal{ExternalInitProposal{Bytes(32, 3)}}}, std::nullopt}),
                   "Found ExternalInit proposal in regular commit"});
  // A Remove requires a path, and so does a commit without proposals. Commits holding only PSK
  // proposals do not, which is how the cases below get past this check.
  cases.push_back({"removal without path", commit_content(bob, alice, Commit{{Proposal{RemoveProposal{2}}}, std::nullopt}),
                   "Unable to determine commit path."});
  cases.push_back({"empty commit without path", commit_content(bob, alice, {}), "Unable to determine commit path."});
  // The same PSK named by a stored proposal and again inline.
  const Proposal external_psk = PreSharedKeyProposal{PreSharedKeyId::external(Bytes{7}, Bytes(32, 1))};
  bob.pending_proposals.push_back(proposal_from(g[1], external_psk));
  // Builds the printed form of the nonce `Bytes(32, 1)`: one "1" followed by 31 times ", 1" makes
  // 32 entries.
  std::string nonce = "1";
  for (int i = 1; i < 32; ++i) nonce += ", 1";
  // Both proposals carry the same ID including the nonce, so naming one by reference and the other
  // inline does not make them distinct.
  cases.push_back({"the same PSK twice",
                   commit_content(bob, alice, Commit{{bob.pending_proposals.back().proposal_reference, external_psk}, std::nullopt}),
                   "Duplicate PSK proposal with PSK ID PreSharedKeyId { psk_type: External, psk_id: [7], psk_nonce: [" +
                       nonce + "] }."});
  // Its PSK is unavailable as well. The missing tag is reported first, so the tag's presence is
  // checked before PSKs are looked up; the next case has the tag and reaches the lookup.
  AuthenticatedContent untagged =
      commit_content(bob, alice, Commit{{Proposal{PreSharedKeyProposal{resumption_psk(bob, 99)}}}, std::nullopt});
  untagged.auth.confirmation_tag.reset();
  cases.push_back({"no confirmation tag", untagged, "The confirmation Tag is missing."});
  cases.push_back({"resumption PSK of an epoch not kept",
                   commit_content(bob, alice, Commit{{Proposal{PreSharedKeyProposal{resumption_psk(bob, 99)}}}, std::nullopt}),
                   "The PSK could not be found in the store."});
  // Staging happens only here, after both proposals are in bob's store, so every case runs against
  // the same store.
  expect_errors(g[1], cases);
}

TEST(StageCommit, PathFailuresAreUpdatePathErrors) {
  ClientSet g = make_group();
  CommitOptions update;
  // Forces a path although the commit has no proposals, so the failures below come from the path
  // alone.
  update.force_self_update = true;
  auto messages = commit_and_stage(g[0], update);
  const AuthenticatedContent genuine = content_of(messages.commit);
  // bob's leaf sits below the first node of alice's path.
  auto changed = [&](auto change) {
    // Works on a fresh copy each time, so every case differs from the genuine commit in one place.
    AuthenticatedContent c = genuine;
    change(*commit_of(c).path);
    return c;
  };
  std::vector<Case> cases;
  // With three members alice's path has two nodes, the parent of leaves 0 and 1 and the root;
  // dropping the root leaves one.
  cases.push_back({"path one node short", changed([](UpdatePath& p) { p.nodes.pop_back(); }),
                   "The length of the received update path and that of the sender's direct path do not match."});
  // The leaf signature covers the parent hash, so this change breaks both. The parent hash error
  // shows that it is compared before the signature is verified.
  cases.push_back({"parent hash altered",
                   changed([](UpdatePath& p) { p.leaf_node.payload.leaf_node_source.parent_hash[0] ^= 1; }),
                   "The parent hash of the ney key package is invalid."});
  cases.push_back({"leaf signature altered", changed([](UpdatePath& p) { p.leaf_node.signature[0] ^= 1; }),
                   "Signature verification failed."});
  // Neither the parent hash nor the leaf signature covers the path ciphertexts, so this change and
  // the next pass those checks and fail only when bob looks for or opens his path secret.
  cases.push_back({"no ciphertext for bob", changed([](UpdatePath& p) { p.nodes[0].encrypted_path_secret.clear(); }),
                   "The ciphertext is missing in the update path node."});
  cases.push_back({"ciphertext altered",
                   changed([](UpdatePath& p) { p.nodes[0].encrypted_path_secret[0].ciphertext[0] ^= 1; }),
                   "Unable to decrypt the path node."});
  expect_errors(g[1], cases);
  // Without any key of its own the receiver cannot place itself under the path.
  EXPECT_EQ(stage_received_commit_content(*g[1].group, genuine, {}, {}, g[1].storage).error().message(), "Unable to find sender in tree.");
  // Nor can the committer place itself under its own path, whatever keys it holds.
  EXPECT_EQ(stage_error(g[0], genuine), "Unable to find sender in tree.");
  // A confirmation tag altered by one bit fails after the whole key schedule ran.
  AuthenticatedContent retagged = genuine;
  (*retagged.auth.confirmation_tag)[0] ^= 1;
  // This is the only failing case for bob here whose path is intact, so it gets past decryption to
  // the comparison of tags.
  expect_errors(g[1], {{"confirmation tag altered", retagged, "The confirmation tag is invalid."}});
  // The unaltered commit still stages after all these refusals, so they were due to the changes
  // and left bob's state usable.
  ASSERT_TRUE(stage_as(g[1], genuine));
}

TEST(StageCommit, APathFromABlankLeafIsRefused) {
  ClientSet g = make_group();
  CommitOptions update;
  update.force_self_update = true;
  // Made while bob is still a member and never delivered, so it holds a real path from leaf 1.
  AuthenticatedContent from_bob = content_of(commit_and_stage(g[1], update).commit);
  CommitOptions remove;
  remove.own_proposals = {RemoveProposal{1}};
  // Only alice and carol move on. The epoch of bob's commit is then raised to match, since
  // otherwise the epoch check would refuse it before the path is looked at.
  deliver(g[0], {&g[2]}, commit_and_stage(g[0], remove));
  // bob's leaf is blank now; his keys are no longer in the group, so only the leaf is missing.
  from_bob.content.epoch = g[0].group->epoch();
  expect_errors(g[0], {{"committer's leaf blank", from_bob, "Unable to find sender in tree."}});
}

TEST(StageCommit, ExternalCommitsReferOnlyToAStoredSelfRemove) {
  ClientSet g = make_group();
  auto dave = Client::make(kSuite, "dave:1");
  // carol leaves by SelfRemove and alice proposes removing bob; both wait in every store.
  const QueuedProposal self_remove = proposal_from(g[2], SelfRemoveProposal{});
  const QueuedProposal remove_bob = proposal_from(g[0], RemoveProposal{1});
  // Every member gets the same two proposals, so a reference to either resolves and any refusal is
  // about the kind of proposal.
  for (Client* c : g.all()) c->group->pending_proposals = {self_remove, remove_bob};
  MlsGroup& bob = *g[1].group;

  std::vector<Case> cases;
  // Built as a valid external commit and stripped afterwards. The tag no longer fits either, but
  // the missing path is found first.
  AuthenticatedContent pathless = external_commit(*dave, bob, {});
  commit_of(pathless).path.reset();
  cases.push_back({"no path", pathless, "External Commit has to contain a path."});
  // bob holds this proposal and can resolve it, yet it is refused: only a SelfRemove may be
  // referred to.
  cases.push_back({"reference to a stored Remove", external_commit(*dave, bob, {remove_bob}),
                   "Found a referenced proposal in an External Commit."});
  // The joiner may remove at most one leaf inline, its own former one. Each of these removals
  // would be acceptable in number by itself.
  cases.push_back({"two inline Removes",
                   external_commit(*dave, bob, {joiner_proposal(RemoveProposal{1}), joiner_proposal(RemoveProposal{2})}),
                   "Found multiple inline Remove proposals."});
  auto erin = Client::make(kSuite, "erin:1");
  cases.push_back({"inline Add", external_commit(*dave, bob, {joiner_proposal(AddProposal{erin->key_package(kSuite)})}),
                   "Found inline Add or Update proposals."});
  expect_errors(g[1], cases);

  // A reference the store does not hold is refused alike.
  AuthenticatedContent unknown = external_commit(*dave, bob, {self_remove});
  // Drops only the SelfRemove that the commit refers to, then the next lines put it back because
  // the re-join at the end needs it.
  bob.pending_proposals = {remove_bob};
  EXPECT_EQ(stage_error(g[1], unknown), "Found a referenced proposal in an External Commit.");
  bob.pending_proposals = {self_remove, remove_bob};

  // A group context extension the joiner's leaf does not list.
  const AuthenticatedContent plain = external_commit(*dave, bob, {});
  // Changes bob's context only. The support check comes before the confirmation tag is compared,
  // so the altered context does not show up as a tag error. The extension is taken off again for
  // the cases that follow.
  bob.public_group.group_context.extensions.push_back(Extension{ExtensionType{0xFF00}, Bytes{1}});
  EXPECT_EQ(stage_error(g[1], plain), "External committer's leaf node does not support all group context extensions.");
  bob.public_group.group_context.extensions.pop_back();

  // A KEM output of the wrong length fails when the init secret is derived.
  AuthenticatedContent short_kem = plain;
  // Relies on `external_commit` placing the ExternalInit first; with another proposal in that
  // position `std::get` would throw.
  std::get<ExternalInitProposal>(std::get<Proposal>(commit_of(short_kem).proposals[0])).kem_output.resize(5);
  const std::string refused = stage_error(g[1], short_kem);
  // Looks for the crypto error's name inside the message, since the text around it is not what is
  // being tested.
  EXPECT_NE(refused.find("ReceiverSetupError"), std::string::npos) << refused;

  // A re-join that takes over carol's leaf through her own SelfRemove is staged by everyone.
  const MlsMessage rejoin = as_message(external_commit(*dave, bob, {self_remove}), bob);
  // alice and bob take the whole message this time, not just its content, and both merge so that
  // their results can be compared.
  for (std::size_t i : {0, 1}) {
    auto staged = stage_received_commit(*g[i].group, g[i].storage, rejoin);
    // The streamed text is evaluated only when the assertion fails, so `error()` is not called on
    // a successful result.
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(merge_commit_into_group(*g[i].group, g[i].storage, std::move(*staged)));
  }
  // carol stages the commit that removes her. She does not merge it; the flag is all that is
  // checked.
  auto carol = stage_received_commit(*g[2].group, g[2].storage, rejoin);
  ASSERT_TRUE(carol) << carol.error().message();
  EXPECT_TRUE(carol->self_removed());
  const auto members = g[0].group->members();
  // Still three members: carol left and dave joined, while the stored proposal to remove bob was
  // not referred to and had no effect. dave holds carol's leaf 2, the only one that was free.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].credential, dave->credential.credential);
  // The epoch authenticator comes out of the key schedule, so equal values mean both members
  // reached the same secrets for the new epoch.
  EXPECT_TRUE(epoch_authenticator(*g[0].group) == epoch_authenticator(*g[1].group));
}

TEST(StageCommit, AnExternalJoinerMustTakeTheLeafItsRemovalFrees) {
  ClientSet g = make_group();
  CommitOptions remove;
  remove.own_proposals = {RemoveProposal{1}};
  // Everyone applies the removal, leaving leaves 0 and 2 occupied and leaf 1 blank.
  deliver(g[0], g.all(), commit_and_stage(g[0], remove));
  // Leaf 1 is blank now: a joiner removing carol's leaf 2 lands on leaf 1 instead.
  auto carol_again = Client::make(kSuite, "carol:1");
  // The joiner takes the leftmost blank leaf. After its removal of leaf 2 both 1 and 2 are blank,
  // so it gets 1 while 2 is the one it freed, and the two must be equal.
  const MlsMessage rejoin =
      as_message(external_commit(*carol_again, *g[0].group, {joiner_proposal(RemoveProposal{2})}), *g[0].group);
  auto refused = process_message(*g[0].group, g[0].storage, rejoin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "External Committer used the wrong index.");
}

TEST(StageCommit, AMemberRemovedByTheCommitStagesOnlyThePublicState) {
  ClientSet g = make_group();
  CommitOptions remove;
  remove.own_proposals = {RemoveProposal{2}};
  // Removing a member forces a path, so the commit has encrypted path secrets that carol is not
  // given.
  auto messages = commit_and_stage(g[0], remove);
  // No key pairs at all: a removed member decrypts nothing of the path.
  auto staged = stage_received_commit_content(*g[2].group, content_of(messages.commit), {}, {}, g[2].storage);
  ASSERT_TRUE(staged) << staged.error().message();
  // The state's type is the point: the public variant is used when the receiver is no longer a
  // member, and it has the new tree but no new epoch secrets for carol.
  const auto* state = std::get_if<PublicStagedCommitState>(&staged->state);
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->update_path_leaf_node);
  EXPECT_EQ(state->update_path_leaf_node->payload.encryption_key,
            std::get<Commit>(content_of(messages.commit).content.body).path->leaf_node.payload.encryption_key);
  // The staged state is already one epoch ahead while carol's group still shows the old one, since
  // staging does not advance the group.
  EXPECT_EQ(state->staged_diff.group_context.epoch, g[2].group->epoch() + 1);
}

TEST(StageCommit, AnAddOnlyCommitWithoutPathAgreesWithTheCommitter) {
  ClientSet g = make_group();
  auto dave = Client::make(kSuite, "dave:1");
  CommitOptions add;
  add.own_proposals = {AddProposal{dave->key_package(kSuite)}};
  auto messages = commit_and_stage(g[0], add);
  // Makes sure the test covers what it claims: with a path the checks on bob's state below would
  // be about another branch.
  ASSERT_FALSE(std::get<Commit>(content_of(messages.commit).content.body).path);
  auto staged = stage_received_commit(*g[1].group, g[1].storage, messages.commit);
  ASSERT_TRUE(staged) << staged.error().message();
  // Throws if bob were staged as a removed member. Without a path there is nothing to decrypt,
  // hence no new key pairs and no committer leaf.
  const auto& member = std::get<MemberStagedCommitState>(staged->state);
  EXPECT_TRUE(member.new_keypairs.empty());
  EXPECT_FALSE(member.update_path_leaf_node);
  ASSERT_TRUE(merge_commit_into_group(*g[1].group, g[1].storage, std::move(*staged)));
  // The committer merges the commit it staged while creating it, whereas bob merges the one he
  // staged on receipt. Both routes must end in the same epoch secrets.
  ASSERT_TRUE(merge_own_commit(*g[0].group, g[0].storage));
  EXPECT_TRUE(epoch_authenticator(*g[0].group) == epoch_authenticator(*g[1].group));
}

TEST(StageCommit, KeyPairsThatCannotBeReadAreAMissingDecryptionKey) {
  ClientSet g = make_group();
  CommitOptions update;
  update.force_self_update = true;
  auto messages = commit_and_stage(g[0], update);
  Client& bob = g[1];
  const MlsGroup& group = *bob.group;
  // Goes through the full message processing, so the test sees the error a caller would get when
  // stored keys cannot be read.
  const auto process = [&] {
    auto r = process_message(*bob.group, bob.storage, messages.commit);
    return r ? std::string("processed") : r.error().message();
  };

  // An own leaf node whose key pair row is absent.
  const LeafNode own_leaf = *TreeDiff(group.public_group.tree.tree).leaf(group.own_leaf_index);
  // Key pairs for these leaf nodes are looked up in rows of their own. The pair does exist among
  // the epoch's key pairs, as asserted below, but that does not make up for the absent row.
  bob.group->own_leaf_nodes = {own_leaf};
  EXPECT_EQ(process(), "Missing decryption key.");
  // With the row in place the own leaf's key pair comes back with the staged commit.
  JsonOut key, value;
  // The row's key is the JSON form of the public key and its value the JSON form of the pair, so
  // both must be written with these functions for the lookup to match.
  write_encryption_key_json(key, own_leaf.payload.encryption_key);
  auto pairs = epoch_key_pairs(bob);
  auto leaf_pair = std::find_if(pairs.begin(), pairs.end(),
                                [&](const EncryptionKeyPair& kp) { return kp.public_key == own_leaf.payload.encryption_key; });
  ASSERT_NE(leaf_pair, pairs.end());
  write_encryption_key_pair_json(value, *leaf_pair);
  ASSERT_TRUE(bob.storage.put(labels::kEncryptionKeyPair, venlox::crypto::as_bytes(key.view()),
                              venlox::crypto::as_bytes(value.view())));
  auto staged = stage_received_commit(*bob.group, bob.storage, messages.commit);
  ASSERT_TRUE(staged) << staged.error().message();
  const auto& kept = std::get<MemberStagedCommitState>(staged->state).new_leaf_keypair_option;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->public_key, own_leaf.payload.encryption_key);
  // Cleared so that the next failure can come only from the epoch row.
  bob.group->own_leaf_nodes.clear();

  // An epoch key pair row that cannot be read.
  const Bytes row = mls_kv_key(labels::kEpochKeyPairs,
                               venlox::crypto::as_bytes(epoch_key_pairs_id(group.group_id(), group.epoch(), group.own_leaf_index)));
  // Without this check a wrongly built key would add a new row instead of damaging the real one.
  ASSERT_TRUE(bob.storage.rows.contains(row));
  // JSON that breaks off after its opening brackets: the row is present but cannot be parsed, and
  // it gives the same error as an absent key.
  bob.storage.rows[row] = Bytes{'[', '{'};
  EXPECT_EQ(process(), "Missing decryption key.");
}

TEST(StageCommit, FindOwnKeyPairTakesTheFirstExactMatch) {
  const auto pair = [](Bytes pk, std::uint8_t secret) { return EncryptionKeyPair{std::move(pk), Secret::adopt(Bytes(4, secret))}; };
  std::vector<EncryptionKeyPair> list;
  // The first entry is a prefix of the wanted key and must be skipped. The next two match exactly,
  // and the secret byte 2 in the result shows that the earlier one is taken.
  list.push_back(pair({1, 2}, 1));
  list.push_back(pair({1, 2, 3}, 2));
  list.push_back(pair({1, 2, 3}, 3));
  auto found = find_own_key_pair(std::move(list), Bytes{1, 2, 3});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->private_key.view()[0], 2);
  std::vector<EncryptionKeyPair> other;
  // A longer key that merely starts with the wanted bytes is no match either.
  other.push_back(pair({1, 2, 3, 4}, 4));
  EXPECT_FALSE(find_own_key_pair(std::move(other), Bytes{1, 2, 3}));
}

TEST(CommitKeySchedule, ThePskCountIsCheckedFirst) {
  const auto psks = [](std::size_t n) {
    PskList list;
    list.reserve(n);
    // The same ID is repeated on purpose; only the number of entries matters here, and duplicates
    // are refused elsewhere, when a commit's proposals are checked.
    for (std::size_t i = 0; i < n; ++i) list.emplace_back(PreSharedKeyId::external(Bytes{1}, Bytes(32, 0)), Secret::adopt(Bytes(32, 7)));
    return list;
  };
  auto too_many = compute_psk_secret(kSuite, psks(65536));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "More than 2^16 PSKs were provided.");
  // 65535 is the largest number a 16-bit count can hold, and one more is refused above. The result
  // has the hash length, 32 bytes, however many PSKs go in.
  auto most = compute_psk_secret(kSuite, psks(65535));
  ASSERT_TRUE(most) << most.error().message();
  EXPECT_EQ(most->view().size(), 32u);
  // None at all is the zero vector.
  EXPECT_TRUE(compute_psk_secret(kSuite, {}).value() == zero_secret(kSuite));
}

TEST(CommitKeySchedule, TheMembersExternalInitSecret) {
  struct SuiteCase {
    Ciphersuite suite;
    std::size_t length;
  };
  // The expected lengths follow each suite's hash: 32 bytes for SHA-256, 48 for SHA-384 and 64 for
  // SHA-512.
  for (const SuiteCase& c : {SuiteCase{kSuite, 32}, SuiteCase{Ciphersuite::MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519, 32},
                            SuiteCase{Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44, 48},
                            SuiteCase{Ciphersuite::MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87, 64}}) {
    const std::string name(ciphersuite_name(c.suite));
    // A suite that the crypto backend does not support is skipped, not counted as a failure.
    if (!check_ciphersuite_supported(c.suite)) continue;
    const Secret external_secret = Secret::adopt(Bytes(suite_hash_length(c.suite), 0x42));
    const Bytes pub = external_public_key(c.suite, external_secret).value();
    // The joiner has only the public key and produces the KEM output; the member starts from the
    // external secret and that output. Both must arrive at the same init secret, or their key
    // schedules would part.
    auto joiner = external_init_for_joiner(c.suite, pub);
    ASSERT_TRUE(joiner) << name;
    auto member = external_init_secret(c.suite, kMls10, external_secret, joiner->kem_output);
    ASSERT_TRUE(member) << name;
    EXPECT_EQ(member->view().size(), c.length) << name;
    EXPECT_TRUE(*member == joiner->init_secret) << name;
    // Another protocol version exports under another label: a different secret, no failure.
    auto other = external_init_secret(c.suite, ProtocolVersion{2}, external_secret, joiner->kem_output);
    ASSERT_TRUE(other) << name;
    EXPECT_EQ(other->view().size(), c.length) << name;
    EXPECT_FALSE(*other == *member) << name;
    // A KEM output of the wrong length fails the receiver setup.
    Bytes short_kem = joiner->kem_output;
    // One byte short is enough: the length is wrong, so setup fails instead of yielding some other
    // secret.
    short_kem.pop_back();
    auto refused = external_init_secret(c.suite, kMls10, external_secret, short_kem);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(venlox::crypto::crypto_error_name(refused.error()), "ReceiverSetupError") << name;
  }
}

TEST(CommitKeySchedule, LeafSupportForGroupContextExtensions) {
  const Extensions context{Extension{ExtensionType{ExtensionType::kRatchetTree}, {}},
                           Extension{ExtensionType{ExtensionType::kExternalSenders}, {}},
                           Extension{ExtensionType{0xFF01}, {}}};
  // An empty list fails only because of 0xFF01, and listing that one type is sufficient on the
  // next line.
  EXPECT_FALSE(leaf_supports_group_context_extensions({}, context));
  EXPECT_TRUE(leaf_supports_group_context_extensions({ExtensionType{0xFF01}}, context));
  EXPECT_TRUE(leaf_supports_group_context_extensions({}, {context[0], context[1]}));  // default kinds need no listing
}
