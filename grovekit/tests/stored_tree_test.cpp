/*
 * Checks the stored forms of ratchet trees, staged commits and key pair lists by writing sample
 * values, reading them back and comparing either the values or the text, and by feeding in
 * handmade input with a known outcome. Small builders with fixed bytes make the samples, so an
 * expected byte or piece of JSON can be written out in the test. The outcome helpers turn a read
 * result into a string, which lets a table pair an input with "ok" or an error text. Those texts
 * are compared in full, so rewording a reader's message breaks these tests.
 */
#include <gtest/gtest.h>

#include "stored_nodes.hpp"
#include "stored_secrets.hpp"
#include "stored_tree.hpp"
#include "test_values.hpp"

using namespace grovekit;
using grovekit::testing::text_bytes;

namespace {

// The seed goes into the keys, credential and signature, so leaves with different seeds compare
// unequal. Its remainder by 3 picks the source: seeds 0 and 9 give a key package source, 1 and 10
// an update, 2 a commit. sample_tree uses these five seeds and so covers all three sources.
LeafNode tree_leaf(std::uint8_t seed, Extensions extensions = {}) {
  LeafNode leaf;
  leaf.payload.encryption_key = {seed, 1};
  leaf.payload.signature_key = {seed, 2};
  leaf.payload.credential = {CredentialType{0x0A0A}, {seed}};
  leaf.payload.capabilities = {{kMls10, ProtocolVersion{7}}, {1, 0xF042}, {{10}, {0xEAEA}, {9}}, {{10}, {8}, {0x1A1A}},
                               {{1}, {2}, {3}}};
  leaf.payload.leaf_node_source = seed % 3 == 0   ? LeafNodeSource::key_package({1, std::uint64_t{1} << 40})
                                  : seed % 3 == 1 ? LeafNodeSource::update()
                                                  : LeafNodeSource::commit({seed});
  leaf.payload.extensions = std::move(extensions);
  leaf.signature = {seed, 3};
  return leaf;
}

// A tree whose first leaf carries every extension kind, one of them a ratchet tree that
// nests another leaf.
StoredTreeSync sample_tree() {
  // The nested nodes run leaf, parent, leaf, the array order of a two-leaf tree in MLS. The
  // extension below holds them already encoded as bytes.
  NodeVector nested{Node{tree_leaf(9)}, Node{ParentNode{{1}, {}, {2}}}, Node{tree_leaf(10)}};
  Extensions all{make_application_id_extension(Bytes{1}),
                 Extension{{ExtensionType::kRatchetTree}, *encode_with([&](Writer& w) { write_node_vector(w, nested); })},
                 make_required_capabilities_extension({{{3}}, {{0x0A0A}, {9}}, {{2}}}),
                 make_external_pub_extension(Bytes{2}),
                 make_external_senders_extension({{Bytes{3}, Credential::basic({'e'})}}),
                 make_last_resort_extension(),
                 Extension{{0xFAFA}, {4, 5}}};
  StoredTreeSync t;
  // Both vectors hold a present and a blank node, and one default is set while the other is empty,
  // so a round trip meets both states of an optional node.
  t.tree.leaf_nodes = {tree_leaf(0, all), std::nullopt, tree_leaf(2)};
  t.tree.parent_nodes = {ParentNode{{5}, {6}, {2, 1}}, std::nullopt};
  t.default_leaf = tree_leaf(1);
  t.default_parent = std::nullopt;
  t.tree_hash = {7, 7, 7};
  return t;
}

// Compares field by field, so a field added to StoredTreeSync has to be added here too, or a
// difference in it would go unnoticed.
bool same_tree(const StoredTreeSync& a, const StoredTreeSync& b) {
  return a.tree.leaf_nodes == b.tree.leaf_nodes && a.tree.parent_nodes == b.tree.parent_nodes &&
         a.default_leaf == b.default_leaf && a.default_parent == b.default_parent && a.tree_hash == b.tree_hash;
}

// The two layout errors carry a number, which is appended so that the tables check it as well. The
// "json" and "binary" prefixes tell which reader refused the value. Sql leaves the switch and ends
// in the last return.
std::string tree_outcome(const Bytes& value) {
  auto r = read_tree_value(value);
  if (r) return "ok";
  switch (r.error().kind) {
    case MlsStorageError::Kind::UnknownTreeLayout: return "UnknownTreeLayout " + std::to_string(r.error().value);
    case MlsStorageError::Kind::TrailingTreeBytes: return "TrailingTreeBytes " + std::to_string(r.error().value);
    case MlsStorageError::Kind::BinaryEncoding: return "binary: " + r.error().message;
    case MlsStorageError::Kind::Json: return "json: " + r.error().message;
    case MlsStorageError::Kind::Sql: break;
  }
  return "sql";
}

}  // namespace

// The size is asserted first because the next checks index the value. The prefix loop at the end
// starts at 2 since shorter input has other outcomes: no bytes at all are read as JSON, and a lone
// 00 is reported as UnknownTreeLayout 0.
TEST(StoredTree, BinaryLayoutRoundTripsEveryNodeKind) {
  const StoredTreeSync tree = sample_tree();
  const Bytes value = write_tree_value(tree);
  ASSERT_GE(value.size(), 2u);
  EXPECT_EQ(value[0], 0x00);
  EXPECT_EQ(value[1], 0x01);
  auto back = read_tree_value(value);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same_tree(*back, tree));
  // Writing the result again must give the same bytes, which value equality alone does not show,
  // since the reader also accepts longer forms of a number.
  EXPECT_EQ(write_tree_value(*back), value);

  // A tree held in memory comes back with blank defaults.
  TreeSync in_memory = tree_sync_of(*back);
  EXPECT_EQ(in_memory.tree.leaf_nodes, tree.tree.leaf_nodes);
  // The sample has a default leaf, so an empty one here means the trip through TreeSync dropped
  // it.
  EXPECT_FALSE(stored_tree_of(in_memory).default_leaf);

  // Every strict prefix of a well-formed value ends inside an item.
  for (std::size_t n = 2; n < value.size(); ++n)
    EXPECT_EQ(tree_outcome(Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n))),
              "binary: unexpected end of the stored tree")
        << n;
}

TEST(StoredTree, LayoutSelectionAndBinaryErrors) {
  // Leaves: one present leaf whose credential type is a 16-bit code (variant 2, Grease).
  auto leaf_with_code = [](Bytes code) {
    // After the layout number 00 01 come a leaf count of 1, the present byte 01, two empty keys
    // and credential variant 02, so the appended code is read as a u16. 80 80 04 gives 4 << 14 =
    // 65536, one past the range. 80 80 03 gives 49152, which is accepted, and then the input runs
    // out.
    Bytes v{0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x02};
    v.insert(v.end(), code.begin(), code.end());
    return v;
  };
  // A leading 00 starts a two-byte layout number, high byte first, while the empty value and 'x'
  // go to the JSON reader. After 00 01, five zero bytes make an empty tree: leaf count, parent
  // count, default leaf, default parent and hash length. Nine 80 bytes use up 63 bits, so the 02
  // after them would set a bit beyond 64 and is refused.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "ok"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "TrailingTreeBytes 1"},
      {{0x00}, "UnknownTreeLayout 0"},
      {{0x00, 0x02, 0x00, 0x00}, "UnknownTreeLayout 2"},
      {{0x00, 0x01}, "binary: unexpected end of the stored tree"},
      {{}, "json: EOF while parsing a value"},
      {{'x'}, "json: expected value"},
      {{0x00, 0x01, 0x01, 0x02}, "binary: invalid optional-value byte in the stored tree"},
      {{0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       "binary: malformed variable-length integer in the stored tree"},
      {leaf_with_code({0x80, 0x80, 0x04}), "binary: malformed variable-length integer in the stored tree"},
      {leaf_with_code({0x80, 0x80, 0x03}), "binary: unexpected end of the stored tree"},
      {{0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x04}, "binary: invalid value: integer `4`, expected variant index 0 <= i < 4"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(tree_outcome(value), expected);

  // The u16 bounds: 80 80 03 is 49152, 80 00 is 0 (a longer form within bounds).
  StoredTreeSync one;
  LeafNode leaf = tree_leaf(1);
  // The truncated case in the table shows that 49152 passes the range check, but not which value
  // comes out. A complete leaf with that code shows both.
  leaf.payload.credential.credential_type = {49152};
  one.tree.leaf_nodes = {leaf};
  Bytes value = write_tree_value(one);
  auto back = read_tree_value(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tree.leaf_nodes[0]->payload.credential.credential_type.code, 49152);
  // A longer form within the bounds reads the same: 85 00 is 5.
  StoredTreeSync zero;
  zero.tree_hash = {};
  zero.tree.parent_nodes = {ParentNode{{}, {}, {5}}};
  Bytes parent = write_tree_value(zero);  // 00 01 00 01 01 00 00 01 05 00 00 00
  // Pinning the short form shows where the leaf index sits: after the layout, leaf count 0, parent
  // count 1, the present byte, two empty fields and a list count of 1. The longer input differs
  // only at that spot, so the 5 read from it comes from 85 00.
  ASSERT_EQ(parent, (Bytes{0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}));
  Bytes longer{0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x85, 0x00, 0x00, 0x00, 0x00};
  auto longer_back = read_tree_value(longer);
  ASSERT_TRUE(longer_back) << longer_back.error().text();
  EXPECT_EQ(longer_back->tree.parent_nodes[0]->unmerged_leaves, (std::vector<LeafNodeIndex>{5}));

  // An extension variant 7 and a nested tree-node variant 2 are outside their tables.
  StoredTreeSync ext;
  ext.tree.leaf_nodes = {tree_leaf(1, {make_last_resort_extension()})};
  Bytes ext_value = write_tree_value(ext);
  // Seven bytes follow the variant byte: three for the signature, then one zero each for the
  // parent count, default leaf, default parent and hash length. That puts the variant at size - 8.
  // The assertion on the next line guards this offset, which shifts if the layout or the signature
  // length changes.
  const auto pos = ext_value.size() - 3 - 3 - 2;  // ... 01 05 | signature 02 01 03 | defaults 00 00 | hash 00
  ASSERT_EQ(ext_value[pos], 0x05);
  ext_value[pos] = 0x07;
  EXPECT_EQ(tree_outcome(ext_value), "binary: invalid value: integer `7`, expected variant index 0 <= i < 7");
  // A declared count far beyond the input does not reserve memory; it runs out.
  EXPECT_EQ(tree_outcome({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "binary: unexpected end of the stored tree");
}

TEST(StoredTree, JsonLayoutIsStillRead) {
  // Structs are accepted as objects or as arrays in field order, so the first case is a tree
  // followed by its hash. A node wrapper may be {} without its node field, but parent_nodes has no
  // default. A space after the text is allowed, while a third array element counts as trailing
  // characters.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"leaf_nodes":[],"parent_nodes":[],"default_leaf":{"node":null},"default_parent":{}},[]])", "ok"},
      {R"([{"leaf_nodes":[],"parent_nodes":[],"default_leaf":{"node":null},"default_parent":{}},[],1])",
       "json: trailing characters"},
      {"{}", "json: missing field `tree`"},
      {"5", "json: invalid type: integer `5`, expected struct TreeSync"},
      {R"({"tree":{"leaf_nodes":[{}],"parent_nodes":[],"default_leaf":{},"default_parent":{}},"tree_hash":[1]} )", "ok"},
      {R"({"tree":{"leaf_nodes":[],"default_leaf":{},"default_parent":{}},"tree_hash":[]})",
       "json: missing field `parent_nodes`"},
      {R"({"tree":{"leaf_nodes":[{"node":"x"}],"parent_nodes":[],"default_leaf":{},"default_parent":{}},"tree_hash":[]})",
       "json: invalid type: string \"x\", expected struct LeafNode"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tree_outcome(text_bytes(text)), expected) << text;

  // A tree in its JSON form reads like the binary one and is written back in layout 1.
  const StoredTreeSync tree = sample_tree();
  // The JSON is put together by hand because write_tree_value produces the binary layout.
  JsonOut out;
  out.begin_object().key("tree").begin_object().key("leaf_nodes").begin_array();
  for (const auto& l : tree.tree.leaf_nodes) {
    out.begin_object().key("node");
    // A blank node still gets its wrapper, with null inside, which keeps the later nodes at their
    // positions in the array.
    if (l) write_leaf_node_json(out, *l); else out.null();
    out.end_object();
  }
  out.end_array().key("parent_nodes").begin_array();
  for (const auto& p : tree.tree.parent_nodes) {
    out.begin_object().key("node");
    if (p) write_parent_node_json(out, *p); else out.null();
    out.end_object();
  }
  out.end_array().key("default_leaf").begin_object().key("node");
  write_leaf_node_json(out, *tree.default_leaf);
  // default_parent is written without a node field, and same_tree below expects it to read as
  // empty, just as a null does.
  out.end_object().key("default_parent").begin_object().end_object().end_object();
  out.key("tree_hash").bytes(tree.tree_hash).end_object();
  auto back = read_tree_value(text_bytes(out.view()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same_tree(*back, tree));
}

namespace {

Secret secret(std::uint8_t b) { return Secret(Bytes{b}); }

StagedPublicGroupDiff sample_diff() {
  StagedPublicGroupDiff d;
  // Leaf 5 is a key whose node is blank, which is not the same as having no entry for 5.
  // StagedCommitsRoundTrip looks it up with at(5) and expects an empty value.
  d.staged_diff.diff.leaf_diff = {{0, tree_leaf(4)}, {5, std::nullopt}};
  d.staged_diff.diff.parent_diff = {{1, ParentNode{{1}, {2}, {}}}};
  d.staged_diff.diff.size = 15;
  d.staged_diff.new_tree_hash = {9};
  d.group_context = {kMls10, Ciphersuite::MLS_128_MLKEM768_AES256GCM_SHA384_P256, {1}, 3, {2}, {3}, {}};
  d.interim_transcript_hash = {4, 4};
  d.confirmation_tag = {5};
  return d;
}

// The tree parts and the member state are filled completely before they are moved on, as neither
// is used afterwards. The proposal reference {1} stands in the reference list, as the map key and
// inside the queued proposal, and the three have to agree.
StagedCommit member_commit() {
  SecretTree::Parts parts;
  parts.size = 1;
  parts.leaf_nodes.resize(1);
  parts.leaf_nodes[0] = secret(8);
  parts.parent_nodes.resize(1);
  parts.handshake_sender_ratchets.resize(1);
  parts.application_sender_ratchets.resize(1);
  MemberStagedCommitState m{
      GroupEpochSecrets{secret(1), secret(2), secret(3), secret(4), secret(5)},
      MessageSecrets{secret(6), secret(7), secret(8), {1, 2}, SecretTree::from_parts(std::move(parts)), std::nullopt},
      sample_diff(),
      {},
      EncryptionKeyPair{{1}, secret(9)},
      tree_leaf(6)};
  m.new_keypairs.push_back({{2}, secret(10)});
  StagedCommit c{{}, std::move(m)};
  c.staged_proposal_queue.proposal_references = {{1}};
  c.staged_proposal_queue.queued_proposals.emplace(
      Bytes{1}, QueuedProposal{RemoveProposal{2}, {1}, Sender::member(0), ProposalOrRefType::Proposal});
  return c;
}

// Copies by length rather than up to a zero byte, so the string matches the secret exactly and can
// be searched and cut.
std::string as_text(const Secret& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

std::string commit_outcome(const std::string& text) {
  auto r = read_staged_commit_text(text);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

// Commits are compared through their text: read, write again and match against the first text.
// That would accept whatever form the reader and writer share, so the searches for exact fragments
// pin the field names, nesting and order.
TEST(StoredTree, StagedCommitsRoundTrip) {
  const std::string member = as_text(*write_staged_commit_text(member_commit()));
  auto back = read_staged_commit_text(member);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(as_text(*write_staged_commit_text(*back)), member);
  const auto& m = std::get<MemberStagedCommitState>(back->state);
  EXPECT_EQ(m.staged_diff.staged_diff.diff.leaf_diff.size(), 2u);
  EXPECT_FALSE(m.staged_diff.staged_diff.diff.leaf_diff.at(5));
  EXPECT_EQ(m.update_path_leaf_node, tree_leaf(6));
  // JSON object keys are strings, so the numeric map keys appear in quotes.
  EXPECT_NE(member.find(R"("leaf_diff":{"0":{"node":{"payload":)"), std::string::npos);
  EXPECT_NE(member.find(R"("5":{"node":null}},"parent_diff":{"1":{"node":{"encryption_key":{"key":{"vec":[1]}},)"),
            std::string::npos);
  EXPECT_NE(member.find(R"("size":15},"new_tree_hash":[9]},"group_context":{)"), std::string::npos);
  EXPECT_NE(member.find(R"("interim_transcript_hash":[4,4],"confirmation_tag":{"mac_value":{"vec":[5]}}})"),
            std::string::npos);
  EXPECT_NE(member.find(R"("new_keypairs":[{"public_key":{"key":{"vec":[2]}},"private_key":{"key":{"vec":[10]}}}])"),
            std::string::npos);

  StagedCommit pub{{}, PublicStagedCommitState{sample_diff(), std::nullopt}};
  const std::string public_text = as_text(*write_staged_commit_text(pub));
  EXPECT_NE(public_text.find(R"({"staged_proposal_queue":{"proposal_references":[],"queued_proposals":[]},"state":{"PublicState":{"staged_diff":)"),
            std::string::npos);
  // An absent leaf is written as null and not left out. The three braces close the variant's
  // content, the state and the commit.
  EXPECT_NE(public_text.find(R"("update_path_leaf_node":null}}})"), std::string::npos);
  auto pub_back = read_staged_commit_text(public_text);
  ASSERT_TRUE(pub_back) << pub_back.error().message;
  EXPECT_EQ(as_text(*write_staged_commit_text(*pub_back)), public_text);
}

TEST(StoredTree, StagedCommitReaderMessages) {
  const std::string member = as_text(*write_staged_commit_text(member_commit()));
  // Replaces the first match only, so a pattern must occur first at the spot a case means to
  // change. A pattern that is not found fails the test.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = member;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  const std::string pair_tail = R"(,"update_path_leaf_node":)";
  const std::string leaf_start = member.substr(member.find(pair_tail));
  // Cuts the text before new_leaf_keypair_option, which also drops update_path_leaf_node behind
  // it, and then closes the variant's content, the state and the commit.
  const std::string without_options =
      member.substr(0, member.find(R"(,"new_leaf_keypair_option")")) + "}}}";
  // Where a value is swapped for 1 or [], the old content moves under an extra key "x", which
  // keeps the brackets balanced so that the wrong type is what gets reported. Map keys must be
  // plain decimal numbers within u32: 4294967296 is one above the largest, a leading space is
  // refused, and 0x fails where the closing quote should follow the 0.
  const std::pair<std::string, std::string> cases[] = {
      {without_options, "ok"},
      {member.substr(0, member.find(R"(,"new_keypairs")")) + "}}}", "missing field `new_keypairs`"},
      {replaced(R"({"GroupMember":)", R"({"GroupMember":1,"x":)"), "invalid type: integer `1`, expected struct MemberStagedCommitState"},
      {R"({"staged_proposal_queue":{"proposal_references":[],"queued_proposals":[]},"state":"GroupMember"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"staged_proposal_queue":{"proposal_references":[],"queued_proposals":[]},"state":{"Member":{}}})",
       "unknown variant `Member`, expected `PublicState` or `GroupMember`"},
      {replaced(R"({"0":{"node":)", R"({"0":{},"0":{"node":)"), "ok"},
      {replaced(R"({"0":{"node":)", R"({"x":{"node":)"), "invalid value: expected key to be a number in quotes"},
      {replaced(R"({"0":{"node":)", R"({" 0":{"node":)"), "invalid value: expected key to be a number in quotes"},
      {replaced(R"({"0":{"node":)", R"({"4294967296":{"node":)"), "invalid value: integer `4294967296`, expected u32"},
      {replaced(R"({"0":{"node":)", R"({"-1":{"node":)"), "invalid value: integer `-1`, expected u32"},
      {replaced(R"({"0":{"node":)", R"({"0x":{"node":)"), "expected `\"`"},
      {replaced(R"("leaf_diff":{)", R"("leaf_diff":[],"x":{)"), "invalid type: sequence, expected a map"},
      {replaced(R"("size":15)", R"("size":-1)"), "invalid value: integer `-1`, expected u32"},
      {member + "]", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(commit_outcome(text), expected) << text;

  auto defaults = read_staged_commit_text(without_options);
  const auto& m = std::get<MemberStagedCommitState>(defaults->state);
  EXPECT_FALSE(m.new_leaf_keypair_option);
  EXPECT_FALSE(m.update_path_leaf_node);
  // The first entry for key 0 is blank and the second holds a node, so finding a node shows that
  // the last entry wins.
  auto repeated = read_staged_commit_text(replaced(R"({"0":{"node":)", R"({"0":{},"0":{"node":)"));
  EXPECT_TRUE(std::get<MemberStagedCommitState>(repeated->state).staged_diff.staged_diff.diff.leaf_diff.at(0));
}

TEST(StoredTree, KeyPairListsAsListValues) {
  std::vector<Secret> entries;
  for (std::uint8_t i = 1; i <= 2; ++i) {
    // Each pair is first written as a JSON text of its own. write_list_value then stores that text
    // as an array of byte numbers, so the list is JSON within JSON. The private keys are 11 and
    // 12, which tells them apart from the public keys 1 and 2.
    auto entry = write_whole_secret(EncryptionKeyPair{{i}, secret(static_cast<std::uint8_t>(i + 10))},
                                    write_encryption_key_pair_json);
    ASSERT_TRUE(entry);
    entries.push_back(std::move(*entry));
  }
  auto value = write_list_value(entries);
  ASSERT_TRUE(value);
  const std::string text = as_text(*value);
  EXPECT_EQ(text.substr(0, 12), "[[123,34,112");  // {"p...
  auto back = read_list_value<EncryptionKeyPair>(text, read_encryption_key_pair_json);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].public_key, (Bytes{2}));
  EXPECT_EQ(Bytes((*back)[1].private_key.view().begin(), (*back)[1].private_key.view().end()), (Bytes{12}));

  EXPECT_EQ(read_list_value<EncryptionKeyPair>("[]", read_encryption_key_pair_json)->size(), 0u);
  // Each entry is one complete text of its own.
  auto list_of = [](std::string_view entry) {
    std::vector<Secret> one;
    one.push_back(Secret(ByteView(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size())));
    return as_text(*write_list_value(one));
  };
  // A key pair may also come as an array in field order, here with both keys empty, and a space
  // may follow it. The same text with an x behind it is refused below.
  EXPECT_TRUE(read_list_value<EncryptionKeyPair>(list_of(R"([{"key":[[]]},[[[]]]] )"), read_encryption_key_pair_json));
  EXPECT_EQ(read_list_value<EncryptionKeyPair>(list_of("{}"), read_encryption_key_pair_json).error().message,
            "missing field `public_key`");
  EXPECT_EQ(read_list_value<EncryptionKeyPair>(list_of(R"([{"key":[[]]},[[[]]]] x)"), read_encryption_key_pair_json)
                .error()
                .message,
            "trailing characters");
}
