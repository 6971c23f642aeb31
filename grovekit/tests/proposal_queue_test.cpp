// Proposal selection for a commit: one proposal per leaf, adds first, own updates
// dropped, one external init, no re-initialisation, and the wrong-sender refusal.
#include <gtest/gtest.h>

#include "grovekit/proposal_queue.hpp"
#include "test_values.hpp"

using namespace grovekit;
using grovekit::testing::kSuite;

namespace {


// Sets nothing but a one-byte encryption key and leaves the rest at defaults. That byte is what
// lets a test tell two otherwise equal leaves apart.
LeafNode leaf_with_key(std::uint8_t k) {
  LeafNode l;
  l.payload.encryption_key = Bytes{k};
  return l;
}

// Builds the entry through the library, so its reference is computed as in real use, then
// overwrites the type. The default Reference stands for a proposal already sent in the group;
// tests pass Proposal for one to be carried inline in the commit.
QueuedProposal queued(Proposal p, Sender sender, ProposalOrRefType type = ProposalOrRefType::Reference) {
  auto q = queued_proposal_from_own_proposal(kSuite, std::move(p), sender).value();
  q.proposal_or_ref_type = type;
  return q;
}

// Follows the order of queued_in_order, so comparing the result with a list checks the order and
// the absence of extra entries as well as the kinds.
std::vector<std::uint16_t> kinds(const ProposalQueue& q) {
  std::vector<std::uint16_t> out;
  for (const auto* p : queued_in_order(q)) out.push_back(proposal_type(p->proposal).code);
  return out;
}

}  // namespace

TEST(ProposalQueue, OwnReferenceIsTheRefHashOfTheLabelledProposal) {
  const Proposal p = RemoveProposal{7};
  Bytes value(std::string_view("Internal grovekit ProposalRef Label").begin(),
              std::string_view("Internal grovekit ProposalRef Label").end());
  const Bytes encoded = encode_with([&](Writer& w) { write_proposal(w, p); }).value();
  // A remove is a two-byte proposal type followed by a four-byte leaf index: 2 + 4 = 6.
  EXPECT_EQ(encoded.size(), 6u);
  // The hashed value is the label bytes followed directly by the encoding, so a change to either
  // one changes the reference.
  value.insert(value.end(), encoded.begin(), encoded.end());
  EXPECT_EQ(own_proposal_reference(kSuite, p).value(), ref_hash(kSuite, "MLS 1.0 Proposal Reference", value).value());
}

TEST(ProposalQueue, AddingAKnownReferenceKeepsTheFirst) {
  ProposalQueue q;
  proposal_queue_add(q, queued(RemoveProposal{1}, Sender::member(0), ProposalOrRefType::Proposal));
  // Same proposal, so same reference: the by-value or by-reference choice plays no part in the
  // hash. This second add must leave the stored entry untouched; had it replaced it, the commit
  // entry would hold Bytes, not a Proposal.
  proposal_queue_add(q, queued(RemoveProposal{1}, Sender::member(0), ProposalOrRefType::Reference));
  ASSERT_EQ(q.proposal_references.size(), 1u);
  ASSERT_EQ(proposals_for_commit(q).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Proposal>(proposals_for_commit(q)[0]));
}

TEST(ProposalQueue, OnePerLeafTable) {
  struct Case {
    const char* name;
    std::vector<QueuedProposal> pending;
    std::uint16_t committed;  // the one kind left for leaf 3
  };
  // Each pair is listed in both orders, because the winner depends on kind and not on arrival: a
  // remove beats an update, and a self-remove beats a remove.
  const Case cases[] = {
      {"update then remove", {queued(UpdateProposal{leaf_with_key(1)}, Sender::member(3)), queued(RemoveProposal{3}, Sender::member(1))}, ProposalType::kRemove},
      {"remove then update", {queued(RemoveProposal{3}, Sender::member(1)), queued(UpdateProposal{leaf_with_key(1)}, Sender::member(3))}, ProposalType::kRemove},
      {"remove then self-remove", {queued(RemoveProposal{3}, Sender::member(1)), queued(SelfRemoveProposal{}, Sender::member(3))}, ProposalType::kSelfRemove},
      {"self-remove then remove", {queued(SelfRemoveProposal{}, Sender::member(3)), queued(RemoveProposal{3}, Sender::member(1))}, ProposalType::kSelfRemove},
  };
  for (const auto& c : cases) {
    // The committer is leaf 0, while the senders are leaves 1 and 3, so the rule that drops the
    // committer's own update cannot affect these results.
    auto s = select_commit_proposals(&c.pending, {}, 0).value();
    EXPECT_EQ(kinds(s.queue), std::vector<std::uint16_t>{c.committed}) << c.name;
  }
  // Of two updates from one leaf the later wins.
  const std::vector<QueuedProposal> updates{queued(UpdateProposal{leaf_with_key(1)}, Sender::member(5)),
                                            queued(UpdateProposal{leaf_with_key(2)}, Sender::member(5))};
  auto s = select_commit_proposals(&updates, {}, 0).value();
  ASSERT_EQ(queued_in_order(s.queue).size(), 1u);
  // Both survivors would be updates, so only the key byte shows which was kept: 2 is the later
  // one.
  EXPECT_EQ(std::get<UpdateProposal>(queued_in_order(s.queue)[0]->proposal).leaf_node.payload.encryption_key, Bytes{2});
}

TEST(ProposalQueue, AddsComeFirstAndSpecialKindsAreFiltered) {
  const auto psk = PreSharedKeyProposal{PreSharedKeyId::external({1}, Bytes(32, 0))};
  const std::vector<QueuedProposal> pending{
      queued(psk, Sender::member(1)),
      queued(ReInitProposal{{1}, kMls10, kSuite, {}}, Sender::member(1)),
      queued(ExternalInitProposal{{1}}, Sender::member(1)),
      queued(ExternalInitProposal{{2}}, Sender::member(1)),
      queued(UpdateProposal{leaf_with_key(9)}, Sender::member(0)),  // the committer's own update
  };
  KeyPackage kp;
  kp.tbs.leaf_node = leaf_with_key(4);
  // Two identical adds share one reference, so they collapse into a single entry.
  const std::vector<QueuedProposal> own{queued(AddProposal{kp}, Sender::member(0), ProposalOrRefType::Proposal),
                                        queued(AddProposal{kp}, Sender::member(0), ProposalOrRefType::Proposal)};
  auto s = select_commit_proposals(&pending, own, 0).value();
  EXPECT_TRUE(s.own_update);
  // Seven inputs leave three. The re-init, the second external init, the own update and the
  // duplicate add are gone. The add leads although it came from the own list, and the pre-shared
  // key stays ahead of the external init as in the pending list.
  EXPECT_EQ(kinds(s.queue), (std::vector<std::uint16_t>{ProposalType::kAdd, ProposalType::kPreSharedKey, ProposalType::kExternalInit}));
  const auto entries = proposals_for_commit(s.queue);
  EXPECT_TRUE(std::holds_alternative<Proposal>(entries[0]));  // own: by value
  EXPECT_TRUE(std::holds_alternative<Bytes>(entries[1]));     // pending: by reference
  // Key encapsulation output 1 belongs to the first external init, so the earlier one wins here,
  // unlike updates, where the later does.
  EXPECT_EQ(std::get<ExternalInitProposal>(queued_in_order(s.queue)[2]->proposal).kem_output, Bytes{1});
}

TEST(ProposalQueue, UpdatesAndSelfRemovalsMustComeFromMembers) {
  for (const Proposal& p : {Proposal(UpdateProposal{leaf_with_key(1)}), Proposal(SelfRemoveProposal{})}) {
    for (const Sender& sender : {Sender{SenderType::External, 0}, Sender{SenderType::NewMemberProposal, 0}}) {
      const std::vector<QueuedProposal> pending{queued(p, sender)};
      // One bad sender fails the whole selection; the proposal is not quietly filtered out as a
      // re-init is. All four pairings of kind and sender type must give the same error.
      auto s = select_commit_proposals(&pending, {}, 0);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, SelectionError::Kind::WrongSenderType);
    }
  }
}
