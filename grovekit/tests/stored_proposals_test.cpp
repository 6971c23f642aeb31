/*
 * Checks the JSON text of queued proposals, the proposal queue and key package bundles, by round
 * trip and by the exact wording of reader errors. Builders supply fixed sample values, which the
 * tests write, read back and compare. Malformed input is made by splicing raw JSON into a template
 * and passing it to the same readers. Several expected strings are spelled from the sample bytes,
 * so a changed sample value means changing those strings too.
 */
#include <gtest/gtest.h>

#include "stored_nodes.hpp"
#include "stored_proposals.hpp"

using namespace grovekit;

namespace {

// Returns an equal leaf on each call, so a test can build it anew to compare with one read back.
// The one-byte keys are markers only.
LeafNode proposal_leaf() {
  LeafNode leaf;
  leaf.payload.encryption_key = {1};
  leaf.payload.signature_key = {2};
  leaf.payload.credential = Credential::basic({'u'});
  leaf.payload.capabilities = default_capabilities();
  leaf.payload.leaf_node_source = LeafNodeSource::key_package({1, 2});
  leaf.signature = {3};
  return leaf;
}

KeyPackage sample_key_package() {
  KeyPackage kp;
  kp.tbs = {kMls10, Ciphersuite::MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519, {4, 4}, proposal_leaf(),
            {make_last_resort_extension()}};
  kp.signature = {5};
  return kp;
}

// Ten values cover nine kinds: PreSharedKey comes twice because external and resumption ids have
// different JSON shapes. 65535 is the largest u16. A new kind has to be added here by hand, or the
// round trip won't reach it.
std::vector<Proposal> every_proposal() {
  return {AddProposal{sample_key_package()},
          UpdateProposal{proposal_leaf()},
          RemoveProposal{3},
          PreSharedKeyProposal{PreSharedKeyId::external({1, 2}, {3})},
          PreSharedKeyProposal{PreSharedKeyId::resumption(ResumptionPskUsage::Branch, {9}, 12, {4})},
          ReInitProposal{{7}, ProtocolVersion{2}, Ciphersuite::MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87,
                         {make_application_id_extension(Bytes{1})}},
          ExternalInitProposal{{6, 6}},
          GroupContextExtensionsProposal{{make_external_pub_extension(Bytes{8})}},
          SelfRemoveProposal{},
          CustomProposal{65535, {1, 2}}};
}

std::string proposal_text(const Proposal& p) {
  JsonOut out;
  write_proposal_json(out, p);
  return std::string(out.view());
}

// The arguments are pasted in as raw JSON, so a name must bring its own quote marks. That lets the
// error cases pass wrong types and unknown names. The reference is fixed at the single byte 1.
std::string queued_with(const std::string& proposal, const std::string& sender = R"({"Member":0})",
                        const std::string& kind = R"("Proposal")") {
  return R"({"proposal":)" + proposal + R"(,"proposal_reference":{"value":{"vec":[1]}},"sender":)" + sender +
         R"(,"proposal_or_ref_type":)" + kind + "}";
}

std::string proposals_outcome(const std::string& text) {
  auto r = read_queued_proposal_text(text);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(StoredProposals, EveryProposalKindRoundTrips) {
  const Sender senders[] = {Sender::member(0), {SenderType::External, 2}, {SenderType::NewMemberProposal, 0},
                            {SenderType::NewMemberCommit, 0}};
  std::size_t n = 0;
  for (const Proposal& p : every_proposal()) {
    // n picks the sender by its remainder of 4 and the type by its remainder of 2. The pairs are
    // therefore fixed: n = 1 and n = 5 both give External with Reference, and Member meets only
    // Proposal.
    QueuedProposal q{p, {1, 2, 3}, senders[n % 4],
                           n % 2 ? ProposalOrRefType::Reference : ProposalOrRefType::Proposal};
    ++n;
    const std::string text = *write_queued_proposal_text(q);
    auto back = read_queued_proposal_text(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    EXPECT_EQ(back->proposal.index(), p.index());
    EXPECT_EQ(back->sender, q.sender);
    EXPECT_EQ(back->proposal_or_ref_type, q.proposal_or_ref_type);
    // The checks above compare only the alternative's index and two outer fields. Writing the
    // value again and matching the text also covers the payload and the reference.
    EXPECT_EQ(*write_queued_proposal_text(*back), text);
  }
  // A round trip would still pass if writer and reader changed a name together, so these literals
  // pin the stored form itself. SelfRemove carries no data and is written as a bare string.
  EXPECT_EQ(*write_queued_proposal_text({RemoveProposal{3}, {1}, Sender::member(0), ProposalOrRefType::Proposal}),
            R"({"proposal":{"Remove":{"removed":3}},"proposal_reference":{"value":{"vec":[1]}},"sender":{"Member":0},)"
            R"("proposal_or_ref_type":"Proposal"})");
  EXPECT_EQ(proposal_text(PreSharedKeyProposal{PreSharedKeyId::resumption(ResumptionPskUsage::Reinit, {9}, 12, {4})}),
            R"({"PreSharedKey":{"psk":{"psk":{"Resumption":{"usage":"Reinit","psk_group_id":{"value":{"vec":[9]}},)"
            R"("psk_epoch":12}},"psk_nonce":{"vec":[4]}}}})");
  EXPECT_EQ(proposal_text(CustomProposal{8, {1}}), R"({"Custom":{"proposal_type":8,"payload":[1]}})");
  EXPECT_EQ(proposal_text(SelfRemoveProposal{}), R"("SelfRemove")");
}

TEST(StoredProposals, ReaderMessages) {
  const std::string nine = "`Add`, `Update`, `Remove`, `PreSharedKey`, `ReInit`, `ExternalInit`, "
                           "`GroupContextExtensions`, `SelfRemove`, `Custom`";
  const std::string gid = R"({"value":{"vec":[1]}})";
  // Limits are probed one past the end: 4294967296 for u32, 65536 for u16. Wrapper depth matters:
  // kem_output takes [[1,2]] but not [1,2], because the outer array stands for the struct and its
  // first item must be the byte list, while a Custom payload is the byte list itself. The proposal
  // is spelled ReInit and the resumption usage Reinit, and each is refused in the other's place.
  const std::pair<std::string, std::string> cases[] = {
      {queued_with(R"("SelfRemove")"), "ok"},
      {queued_with(R"({"SelfRemove":null})"), "ok"},
      {queued_with(R"({"SelfRemove":{}})"), "invalid type: map, expected unit"},
      {queued_with(R"("Add")"), "invalid type: unit variant, expected newtype variant"},
      {queued_with(R"("Reinit")"), "unknown variant `Reinit`, expected one of " + nine},
      {queued_with(R"("SelfRemove")", R"("NewMemberCommit")"), "ok"},
      {queued_with(R"("SelfRemove")", R"("Member")"), "invalid type: unit variant, expected newtype variant"},
      {queued_with(R"("SelfRemove")", R"({"Member":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {queued_with(R"("SelfRemove")", R"({"Member":0})", R"("Ref")"), "unknown variant `Ref`, expected `Proposal` or `Reference`"},
      {queued_with(R"({"Custom":{"proposal_type":65535,"payload":[]}})"), "ok"},
      {queued_with(R"({"Custom":{"proposal_type":65536,"payload":[]}})"), "invalid value: integer `65536`, expected u16"},
      {queued_with(R"({"Custom":{"proposal_type":1,"payload":{"vec":[]}}})"), "invalid type: map, expected a sequence"},
      {queued_with(R"({"ExternalInit":{"kem_output":[1,2]}})"), "invalid type: integer `1`, expected a sequence"},
      {queued_with(R"({"ExternalInit":{"kem_output":[[1,2]]}})"), "ok"},
      {queued_with(R"({"PreSharedKey":{"psk":{"psk":{"External":{"psk_id":{"vec":[]}}},"psk_nonce":[1]}}})"),
       "invalid type: integer `1`, expected a sequence"},
      {queued_with(R"({"PreSharedKey":{"psk":{"psk":{"Resumption":{"usage":"ReInit","psk_group_id":)" + gid +
                   R"(,"psk_epoch":1}},"psk_nonce":{"vec":[]}}}})"),
       "unknown variant `ReInit`, expected one of `Application`, `Reinit`, `Branch`"},
      {queued_with(R"({"PreSharedKey":{"psk":{"psk":"External","psk_nonce":{"vec":[]}}}})"),
       "invalid type: unit variant, expected newtype variant"},
      {queued_with(R"({"PreSharedKey":{"psk":{"psk":{"Resumption":{"usage":"Branch","psk_group_id":)" + gid + R"(}},"psk_nonce":{"vec":[]}}}})"),
       "missing field `psk_epoch`"},
      {queued_with(R"({"ReInit":{"group_id":)" + gid + R"(,"ciphersuite":"MLS_128_DHKEMP256_AES128GCM_SHA256_P256","extensions":{"unique":[]}}})"),
       "missing field `version`"},
      {queued_with(R"({"Remove":[]})"), "invalid length 0, expected struct RemoveProposal with 1 element"},
      {queued_with(R"({"Remove":3})"), "invalid type: integer `3`, expected struct RemoveProposal"},
      {queued_with(R"({"Add":{"key_package":{"payload":{"protocol_version":"Mls10","x":1},"signature":{"value":{"vec":[]}}}}})"),
       "missing field `ciphersuite`"},
      {R"([{"Remove":{"removed":3}},{"value":{"vec":[1]}},{"Member":0},"Reference"])", "ok"},
      {R"([{"Remove":{"removed":3}},{"value":{"vec":[1]}},{"Member":0}])",
       "invalid length 3, expected struct QueuedProposal with 4 elements"},
      {R"({"proposal":"SelfRemove","sender":"NewMemberProposal","proposal_or_ref_type":"Proposal"})",
       "missing field `proposal_reference`"},
      {R"({"proposal":"SelfRemove","proposal":"SelfRemove"})", "duplicate field `proposal`"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(proposals_outcome(text), expected) << text;

  // A key package payload without its init key names it; unknown keys are skipped.
  std::string kp_text;
  {
    JsonOut out;
    write_key_package_json(out, sample_key_package());
    kp_text = std::string(out.view());
  }
  // The search text includes the trailing comma, so swapping it for another member with a comma
  // leaves valid JSON. The assertion that follows keeps npos away from replace, which would throw.
  const std::size_t at = kp_text.find(R"("init_key":{"key":{"vec":[4,4]}},)");
  ASSERT_NE(at, std::string::npos);
  std::string without = kp_text;
  without.replace(at, std::string(R"("init_key":{"key":{"vec":[4,4]}},)").size(), R"("unknown":[1],)");
  auto r = read_whole<KeyPackage>(without, read_key_package_json);
  EXPECT_EQ(r.error().message, "missing field `init_key`");
  auto kp = read_whole<KeyPackage>(kp_text, read_key_package_json);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->tbs.leaf_node, proposal_leaf());
  EXPECT_EQ(kp->tbs.extensions, Extensions{make_last_resort_extension()});
}

TEST(StoredProposals, QueueKeepsListOrderAndTheLastOfRepeatedPairs) {
  ProposalQueue q;
  // The order 2, 1 is the reverse of both the byte order and the insertion order of the map
  // entries below, so a reader that rebuilt this list from the map would fail.
  q.proposal_references = {{2}, {1}};
  q.queued_proposals.emplace(Bytes{1}, QueuedProposal{RemoveProposal{1}, {1}, Sender::member(0), ProposalOrRefType::Reference});
  q.queued_proposals.emplace(Bytes{2}, QueuedProposal{SelfRemoveProposal{}, {2}, Sender::member(1), ProposalOrRefType::Reference});
  JsonOut out;
  write_proposal_queue_json(out, q);
  auto back = read_whole<ProposalQueue>(out.view(), read_proposal_queue_json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->proposal_references, (std::vector<Bytes>{{2}, {1}}));
  ASSERT_EQ(back->queued_proposals.size(), 2u);
  EXPECT_EQ(back->queued_proposals.at(Bytes{2}).sender, Sender::member(1));

  const std::string pair_a = R"([{"value":{"vec":[5]}},)" + queued_with(R"({"Remove":{"removed":1}})") + "]";
  const std::string pair_b = R"([{"value":{"vec":[5]}},)" + queued_with(R"({"Remove":{"removed":2}})") + "]";
  // The second row lists references 5 and 6 though only 5 has a proposal, and still reads: the
  // reader doesn't match the two lists. The fourth row reopens a pair to add a third item.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"proposal_references":[],"queued_proposals":[]})", "ok"},
      {R"({"proposal_references":[{"value":{"vec":[5]}},{"value":{"vec":[6]}}],"queued_proposals":[)" + pair_a + "," + pair_b + "]}", "ok"},
      {R"({"proposal_references":[],"queued_proposals":[[{"value":{"vec":[5]}}]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"proposal_references":[],"queued_proposals":[)" + pair_a.substr(0, pair_a.size() - 1) + ",1]]}", "trailing characters"},
      {R"({"proposal_references":[],"queued_proposals":{}})", "invalid type: map, expected a sequence"},
      {R"({"proposal_references":[]})", "missing field `queued_proposals`"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read_whole<ProposalQueue>(text, read_proposal_queue_json);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, expected) << text;
  }
  // Picks the second row by position, so a row inserted before it would change what is tested. Key
  // 5 keeps 2, the value from the later pair.
  auto repeated = read_whole<ProposalQueue>(std::get<0>(cases[1]), read_proposal_queue_json);
  ASSERT_EQ(repeated->queued_proposals.size(), 1u);
  EXPECT_EQ(std::get<RemoveProposal>(repeated->queued_proposals.at(Bytes{5}).proposal).removed, 2u);
  EXPECT_EQ(repeated->proposal_references.size(), 2u);
}

TEST(StoredProposals, KeyPackageBundleRoundTripsWithItsPrivateKeys) {
  KeyPackageBundle bundle{sample_key_package(), Secret(Bytes{7, 7}), Secret(Bytes{8})};
  auto text = write_key_package_bundle_text(bundle);
  ASSERT_TRUE(text);
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  // The init key is a bare vec, while the encryption key sits inside an extra key object. The last
  // brace closes the bundle, so these two members must end it.
  EXPECT_NE(view.find(R"("private_init_key":{"vec":[7,7]},"private_encryption_key":{"key":{"vec":[8]}}})"),
            std::string_view::npos);
  auto back = read_key_package_bundle_text(view);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(Bytes(back->private_init_key.view().begin(), back->private_init_key.view().end()), (Bytes{7, 7}));
  EXPECT_EQ(back->key_package.tbs.init_key, (Bytes{4, 4}));
  // An empty array counts as the positional form of the payload with no items, so the length error
  // arises there, before the absent private keys matter.
  auto missing = read_key_package_bundle_text(R"({"key_package":{"payload":[],"signature":[]}})");
  EXPECT_EQ(missing.error().message, "invalid length 0, expected struct KeyPackageTbs with 5 elements");
}
