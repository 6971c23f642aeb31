// Leaf and node hashes against answers computed outside the code, the inclusion check over
// trees built by the reference MTH, and the entry log's per-tenant checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/merkle.hpp"
#include "merkle_reference.hpp"

namespace {

namespace ref = venlox::testing::merkle_reference;
using brindle::Entry;
using brindle::Hash;
using brindle::InclusionProof;
using brindle::Sth;

// The view's length decides how many bytes are copied, so no terminator enters the entry and empty
// text gives empty data.
Entry entry_of(std::string tenant, std::string_view data) {
  return Entry{std::move(tenant), brindle::Bytes(data.begin(), data.end())};
}

// Roots and audit path elements travel as hex text, so hashes pass through here before they go
// into a head or a proof.
std::string hex_of(const Hash& hash) { return brindle::encode_hex(hash); }

// The audit path of a leaf, from the reference tree by RFC 9162's PATH definition.
void reference_path(std::span<const std::vector<std::uint8_t>> inputs, std::size_t m, std::vector<std::string>& out) {
  // A single input is the root of its own subtree and has no sibling to record, so a one-leaf tree
  // gives an empty path.
  if (inputs.size() <= 1) return;
  // The split is the largest power of two strictly below the count: 7 inputs split at 4, and 8
  // also split at 4, since 4 * 2 is not below 8.
  std::size_t k = 1;
  while (k * 2 < inputs.size()) k *= 2;
  // Recursing before pushing puts the deepest sibling first, the order in which a verifier climbs
  // from leaf to root. Leaf 6 of 7 goes right at 4 and right again at 2, so the path is the root
  // of leaves 4-5, then the root of leaves 0-3.
  if (m < k) {
    reference_path(inputs.subspan(0, k), m, out);
    out.push_back(brindle::encode_hex(ref::mth(inputs.subspan(k))));
  } else {
    // The index is rebased to the right half: leaf 6 becomes index 2 of the three remaining
    // inputs.
    reference_path(inputs.subspan(k), m - k, out);
    out.push_back(brindle::encode_hex(ref::mth(inputs.subspan(0, k))));
  }
}

// The two vectors run in parallel: entries go to the code under test, while inputs feed only the
// reference hashing, so head and proofs owe nothing to brindle's own tree code.
struct ReferenceTree {
  std::vector<Entry> entries;
  std::vector<std::vector<std::uint8_t>> inputs;
  explicit ReferenceTree(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      // Both tenant and data vary with the index. The number in the data keeps every leaf
      // distinct, which the wrong-leaf check below depends on.
      entries.push_back(entry_of(i % 2 ? "binaries" : "account-key", "leaf " + std::to_string(i)));
      const auto& e = entries.back();
      inputs.push_back(ref::leaf_input(e.tenant, std::string_view(reinterpret_cast<const char*>(e.data.data()),
                                                                  e.data.size())));
    }
  }
  // Only size and root are filled in; the inclusion check is exercised here on heads that carry no
  // signature.
  Sth head() const { return Sth{.tree_size = entries.size(), .root_hash = hex_of(ref::mth(inputs))}; }
  InclusionProof proof(std::size_t index) const {
    InclusionProof p{.leaf_index = index, .tree_size = entries.size(), .audit_path = {}};
    reference_path(inputs, index, p.audit_path);
    return p;
  }
};

// The commands show the hashed layout: a zero byte, the tenant's length in four big-endian bytes
// (0x0b is 11 for account-key), the tenant, then the data with no length of its own.
TEST(MerkleHashes, KnownAnswers) {
  // printf '\x00\x00\x00\x00\x0baccount-key' | sha256sum
  EXPECT_EQ(hex_of(brindle::leaf_hash(entry_of("account-key", ""))),
            "648d66c5a0055f131159d2bf4f60f3fbe8ab0e2db03097910fe9e6ad13625e9b");
  // printf '\x00\x00\x00\x00\x08binaries{"a":1}' | sha256sum
  EXPECT_EQ(hex_of(brindle::leaf_hash(entry_of("binaries", R"({"a":1})"))),
            "c474f0a04bde6a933e758f418011d379829f0264a61456464c65943471d41053");
  const Hash leaf = brindle::leaf_hash(entry_of("account-key", ""));
  // Equal children make this answer independent of their order; left and right are told apart by
  // the reference trees further down.
  EXPECT_EQ(hex_of(brindle::node_hash(leaf, leaf)), "ea248bf288eaff8ccdaf0e8f7c4a19fff035e688c950dccdb5128804d0d0e0f8");
}

TEST(MerkleHashes, ParseHashHex) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Hex is decoded before the length is judged, so 66 digits fail as 33 bytes and empty text as 0
  // bytes. Positions count characters from zero.
  const std::vector<Case> cases = {
      {good, ""},
      {std::string(64, 'A'), ""},
      {std::string(63, 'a'), "invalid hex: Odd number of digits"},
      {std::string(66, 'a'), "malformed hash: expected 32 bytes, got 33"},
      {"", "malformed hash: expected 32 bytes, got 0"},
      {std::string(62, 'a') + "ag", "invalid hex: Invalid character 'g' at position 63"},
      {"g" + std::string(63, 'a'), "invalid hex: Invalid character 'g' at position 0"},
  };
  for (const auto& c : cases) {
    const auto parsed = brindle::parse_hash_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      // Both spellings of the digit give the byte 0xaa, so one expectation serves the lower-case
      // and upper-case cases.
      EXPECT_EQ((*parsed)[0], 0xaa);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(MerkleInclusion, EveryLeafOfReferenceTreesVerifies) {
  // The sizes include powers of two and uneven trees. With 33 leaves, leaf 32 has a path of one
  // element while leaf 0 has six.
  for (std::size_t size : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 16u, 33u}) {
    const ReferenceTree tree(size);
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_TRUE(brindle::verify_inclusion(tree.entries[i], tree.proof(i), tree.head())) << size << "/" << i;
      // The proof of one leaf does not prove another.
      if (size > 1) {
        // The index wraps, so the last leaf is paired with leaf 0. In a one-leaf tree the
        // neighbour would be the leaf itself, hence the size test.
        EXPECT_FALSE(brindle::verify_inclusion(tree.entries[(i + 1) % size], tree.proof(i), tree.head()));
      }
    }
  }
}

TEST(MerkleInclusion, OneLeafTree) {
  const Entry only = entry_of("account-key", "");
  // In a tree of one leaf the root is the leaf hash itself, with no node hash above it.
  const Sth head{.tree_size = 1, .root_hash = hex_of(brindle::leaf_hash(only))};
  const InclusionProof empty_path{.leaf_index = 0, .tree_size = 1, .audit_path = {}};
  EXPECT_TRUE(brindle::verify_inclusion(only, empty_path, head));
  InclusionProof one_element = empty_path;
  one_element.audit_path.push_back(hex_of(brindle::leaf_hash(only)));
  // The added element is a well-formed hash, equal even to the root, so it is the length of the
  // path that must be refused.
  EXPECT_FALSE(brindle::verify_inclusion(only, one_element, head));
  // Another root: an empty path proves nothing.
  const Sth other{.tree_size = 1, .root_hash = std::string(64, '0')};
  // This root has the right length and digits, so the refusal has to come from comparing it with
  // the leaf hash.
  EXPECT_FALSE(brindle::verify_inclusion(only, empty_path, other));
}

TEST(MerkleInclusion, ProofsTheTreeDoesNotAllow) {
  const ReferenceTree tree(7);
  const InclusionProof last = tree.proof(6);
  // An assertion rather than an expectation, because later changes index elements 0 and 1
  // directly.
  ASSERT_EQ(last.audit_path.size(), 2u);  // both hashed on the left
  // The unchanged proof must pass first; otherwise the refusals below would say nothing about the
  // individual changes.
  ASSERT_TRUE(brindle::verify_inclusion(tree.entries[6], last, tree.head()));

  struct Case {
    const char* name;
    InclusionProof proof;
    Sth head;
  };
  // Each change works on fresh copies of the valid proof and head, so changes never add up from
  // one case to the next.
  auto with = [&](auto change) {
    InclusionProof p = last;
    Sth h = tree.head();
    change(p, h);
    return std::pair{p, h};
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    auto [p, h] = with(change);
    cases.push_back({name, p, h});
  };
  add("a third element", [](InclusionProof& p, Sth&) { p.audit_path.push_back(std::string(64, '1')); });
  add("a path one short", [](InclusionProof& p, Sth&) { p.audit_path.pop_back(); });
  // Indexes run from 0 to 6 in a tree of seven, so 7 is the first one outside it.
  add("leaf index equal to the size", [](InclusionProof& p, Sth&) { p.leaf_index = 7; });
  add("proof size one more than the head's", [](InclusionProof& p, Sth&) { p.tree_size = 8; });
  // Together with the case before it, this pins the rule that proof and head must name the same
  // size, whichever of them is larger.
  add("head size one more than the proof's", [](InclusionProof&, Sth& h) { h.tree_size = 8; });
  add("a 63-character root", [](InclusionProof&, Sth& h) { h.root_hash.pop_back(); });
  add("a 66-character root", [](InclusionProof&, Sth& h) { h.root_hash += "00"; });
  add("a 63-character path element", [](InclusionProof& p, Sth&) { p.audit_path[0].pop_back(); });
  // The first 64 characters are still correct, so a reader that merely cut the text to length
  // would wrongly pass this case.
  add("a 66-character path element", [](InclusionProof& p, Sth&) { p.audit_path[1] += "ab"; });
  for (const auto& c : cases) EXPECT_FALSE(brindle::verify_inclusion(tree.entries[6], c.proof, c.head)) << c.name;

  // Letter case does not matter.
  auto [upper_proof, upper_head] = with([](InclusionProof& p, Sth& h) {
    for (auto* text : {&h.root_hash, &p.audit_path[0], &p.audit_path[1]}) {
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  });
  EXPECT_TRUE(brindle::verify_inclusion(tree.entries[6], upper_proof, upper_head));
}

TEST(EntryLogAppend, ValidatorsSeeOnlyTheirTenantAndRefusalsLeaveTheLog) {
  brindle::EntryLog log;
  std::vector<std::vector<std::string>> seen;
  log.register_validator("account-key", [&](const std::vector<const Entry*>& earlier, const Entry& candidate)
                                            -> std::expected<void, brindle::LogError> {
    std::vector<std::string> texts;
    // The bytes are copied into strings, so what was seen stays comparable without relying on the
    // log's pointers after the call.
    for (const Entry* e : earlier) texts.emplace_back(e->data.begin(), e->data.end());
    // Recording comes before the verdict, so a refused candidate also leaves a row in seen.
    seen.push_back(texts);
    if (std::string(candidate.data.begin(), candidate.data.end()) == "bad") {
      return std::unexpected(brindle::LogError::tenant_invariant("account-key", "bad leaf"));
    }
    return {};
  });
  ASSERT_TRUE(log.append(entry_of("account-key", "one")));
  // No validator is registered for this tenant, so the entry is accepted and adds no row to seen.
  ASSERT_TRUE(log.append(entry_of("binaries", "unchecked")));
  const auto refused = log.append(entry_of("account-key", "bad"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tenant `account-key` invariant violated: bad leaf");
  ASSERT_TRUE(log.append(entry_of("account-key", "two")));
  EXPECT_EQ(log.entries().size(), 3u);
  // One row per account-key append: nothing before "one", then "one" before both "bad" and "two".
  // The last row shows that the refused leaf was not kept and that the other tenant's entry was
  // not passed on.
  const std::vector<std::vector<std::string>> expected = {{}, {"one"}, {"one"}};
  EXPECT_EQ(seen, expected);

  // A later validator replaces the earlier one.
  log.register_validator("account-key", [](const auto&, const Entry&) -> std::expected<void, brindle::LogError> {
    return std::unexpected(brindle::LogError::tenant_invariant("account-key", "closed"));
  });
  EXPECT_FALSE(log.append(entry_of("account-key", "three")));
  // The count stays at three because the replaced validator, which fills seen, is no longer
  // called.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(VerifierErrors, DisplayTexts) {
  EXPECT_EQ(brindle::VerifierError::http("GET x: y").text(), "http error: GET x: y");
  EXPECT_EQ(brindle::VerifierError::malformed_bundle("z").text(), "malformed bundle: z");
  // The expected size is part of the text and the argument supplies only the actual one; 1312
  // bytes is the ML-DSA-44 public key size.
  EXPECT_EQ(brindle::LogError::malformed_public_key(3).text(), "malformed public key: expected 1312 bytes, got 3");
  EXPECT_EQ(brindle::LogError::invalid_key_set("why").text(), "invalid key-set statement: why");
}

}  // namespace
