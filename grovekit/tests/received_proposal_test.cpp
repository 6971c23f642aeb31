// Proposals of received messages are checked by kind before anything is built on them:
// context extensions by type, Update leaves by source, sender and signed position, and an
// Update inside its own sender's commit refused before its leaf is looked at.
#include "proposal_validation.hpp"
#include "message_protection.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


struct ProposalPair {
  std::unique_ptr<Client> alice = Client::make(kSuite, "alice:1");
  std::unique_ptr<Client> bob = Client::make(kSuite, "bob:1");
};

// Handshake messages travel as public messages, so a test can frame its own.
ProposalPair make_proposal_pair() {
  MlsGroupJoinConfig config = test_join_config();
  config.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, IncomingWireFormatPolicy::Mixed};
  ProposalPair p;
  GroupCreateConfig create{kSuite, config, Bytes{'r', 'p'}, {}, {}, {}};
  p.alice->group = create_group(p.alice->storage, p.alice->signer, p.alice->credential, create).value();
  const KeyPackage kp = p.bob->key_package(kSuite);
  CommitOptions add;
  add.own_proposals = {AddProposal{kp}};
  auto messages = commit_and_stage(*p.alice, std::move(add));
  deliver(*p.alice, {}, messages);
  p.bob->group = join_from_welcome(p.bob->storage, *messages.welcome, config).value();
  return p;
}

// alice's content, signed and framed as a public message of the current epoch.
MlsMessage from_alice(const ProposalPair& p, ContentBody body, std::optional<Bytes> confirmation_tag = std::nullopt) {
  const MlsGroup& g = *p.alice->group;
  auto content = frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(g.own_leaf_index),
                                        std::move(body), g.public_group.group_context, p.alice->signer)
                     .value();
  content.auth.confirmation_tag = std::move(confirmation_tag);
  return MlsMessage{kMls10, make_public_message(content, kSuite, g.message_secrets_store.message_secrets).value()};
}

// alice's current leaf with a new source, signed at `position` (none for a key-package leaf).
LeafNode alice_leaf(const ProposalPair& p, LeafNodeSource source, std::optional<LeafNodeIndex> position) {
  LeafNodePayload payload = p.alice->group->public_group.tree.tree.leaf_nodes[0]->payload;
  payload.leaf_node_source = std::move(source);
  std::optional<TreePosition> at;
  if (position) at = TreePosition{p.alice->group->group_id(), *position};
  return sign_leaf_node(std::move(payload), at, p.alice->signer).value();
}

}  // namespace

TEST(ReceivedProposals, RefusedByKindWithTheirText) {
  ProposalPair p = make_proposal_pair();
  const Extension external_pub = make_external_pub_extension(Bytes(32, 3));
  struct Case {
    std::string name;
    MlsMessage message;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"external public key among the context extensions",
       from_alice(p, Proposal{GroupContextExtensionsProposal{{external_pub}}}), "Invalid extension"},
      {"update leaf with a key-package source",
       from_alice(p, Proposal{UpdateProposal{alice_leaf(p, LeafNodeSource::key_package(default_lifetime()), std::nullopt)}}),
       "Invalid LeafNode source type"},
      {"update leaf signed for another position",
       from_alice(p, Proposal{UpdateProposal{alice_leaf(p, LeafNodeSource::update(), 1)}}), "Invalid LeafNode signature."},
      // The leaf is not even a valid update leaf: the inline Update alone decides.
      {"update inside the sender's own commit",
       from_alice(p,
                  Commit{{Proposal{UpdateProposal{alice_leaf(p, LeafNodeSource::commit(Bytes(32, 1)), std::nullopt)}}},
                         std::nullopt},
                  Bytes(32, 9)),
       "The Commit includes update proposals from the committer."},
  };
  for (const auto& c : cases) {
    const auto rows = p.bob->storage.rows;
    auto r = process_message(*p.bob->group, p.bob->storage, c.message);
    EXPECT_EQ(r ? std::string("processed") : r.error().message(), c.expected) << c.name;
    EXPECT_EQ(p.bob->storage.rows, rows) << c.name;
  }

  // A genuine update leaf passes.
  auto update = process_message(*p.bob->group, p.bob->storage,
                                from_alice(p, Proposal{UpdateProposal{alice_leaf(p, LeafNodeSource::update(), 0)}}));
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_TRUE(std::holds_alternative<ReceivedProposal>(update->content));
}

// Two PSK proposals in one commit are refused only when their ids are equal in every field;
// ids that differ in any one field, or only in where one field ends and the next begins, pass.
TEST(CommitProposalChecks, PskIdsAreDuplicatesOnlyWhenEqualInEveryField) {
  const Bytes nonce(32, 1);
  const PreSharedKeyId external = PreSharedKeyId::external(Bytes{7}, nonce);
  const PreSharedKeyId resumption = PreSharedKeyId::resumption(ResumptionPskUsage::Application, Bytes{7}, 3, nonce);
  PreSharedKeyId split_early = external, split_late = external;
  split_early.psk_id = {1};
  split_early.psk_group_id = {2};
  split_late.psk_id = {1, 2};
  struct Case {
    std::string name;
    PreSharedKeyId first, second;
    bool duplicate;
  };
  const std::vector<Case> cases{
      {"same external id", external, external, true},
      {"same resumption id", resumption, resumption, true},
      {"other external id", external, PreSharedKeyId::external(Bytes{8}, nonce), false},
      {"other nonce", external, PreSharedKeyId::external(Bytes{7}, Bytes(32, 2)), false},
      {"other group", resumption, PreSharedKeyId::resumption(ResumptionPskUsage::Application, Bytes{8}, 3, nonce), false},
      {"other epoch", resumption, PreSharedKeyId::resumption(ResumptionPskUsage::Application, Bytes{7}, 4, nonce), false},
      {"other type", external, resumption, false},
      {"same bytes split differently", split_early, split_late, false},
  };
  for (const auto& c : cases) {
    ProposalQueue queue;
    for (const auto* id : {&c.first, &c.second}) {
      const Bytes ref{static_cast<std::uint8_t>(queue.proposal_references.size())};
      queue.proposal_references.push_back(ref);
      queue.queued_proposals.emplace(
          ref, QueuedProposal{PreSharedKeyProposal{*id}, ref, Sender::member(0), ProposalOrRefType::Proposal});
    }
    auto checked = check_psk_proposals(queue, kSuite);
    EXPECT_EQ(checked ? std::string("distinct") : checked.error().message().substr(0, 23),
              c.duplicate ? "Duplicate PSK proposal " : "distinct")
        << c.name;
  }
}
