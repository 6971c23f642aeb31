// Trust from the pinned keys outward: which served keys are believed, the warning for a key
// set that could not be attributed, the choice and check of a bundle's head, and single leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/trust.hpp"
#include "test_keys.hpp"

namespace {

using brindle::LogBundle;
using brindle::PublicKeyDoc;
using brindle::PublicKeyEntry;
using brindle_test::TestKey;

// An empty id is replaced by the key's real one, so passing an id is the way to build an entry
// whose id and key disagree. Without not_after the entry has no expiry.
PublicKeyEntry served_key(const TestKey& key, std::string id = "", std::optional<std::uint64_t> not_after = {}) {
  return {id.empty() ? key.id() : std::move(id), "ML-DSA-44", key.hex(), not_after};
}

TEST(PinnedKeys, VariablePieces) {
  EXPECT_EQ(brindle::pinned_key_pieces("k1, k2\n"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(brindle::pinned_key_pieces(" ,\t\r\n,"), std::vector<std::string>{});
  // Commas and whitespace separate alike, and a run of them adds no empty piece: the double comma
  // here still gives five pieces, not six.
  EXPECT_EQ(brindle::pinned_key_pieces("a,,b c\td\re"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(brindle::pinned_log_keys("built", std::nullopt), std::vector<std::string>{"built"});
  EXPECT_EQ(brindle::pinned_log_keys("built", "x, y"), (std::vector<std::string>{"built", "x", "y"}));
  // A value that is not valid Unicode adds nothing; the build's key always stays.
  EXPECT_EQ(brindle::pinned_log_keys("built", "x,\xff"), std::vector<std::string>{"built"});
}

TEST(PinnedKeys, TrustedServedKeys) {
  const TestKey built_in(11);
  const TestKey extra_one(12);
  const TestKey extra_two(13);
  const TestKey authorised(14);
  const TestKey stranger(15);
  // Two pieces are malformed on purpose: one is not hex, the other is a key without its first
  // byte. Neither may stop its neighbours from being pinned, and the trailing newline must not
  // stick to the last key.
  const auto pinned = brindle::pinned_log_keys(
      built_in.hex(), extra_one.hex() + ", not-hex, " + extra_two.hex().substr(2) + "," + extra_two.hex() + "\n");
  // Hex case must not matter when keys are compared, and an unusable entry must not spoil the
  // list.
  const std::vector<std::string> authorised_keys = {brindle_test::upper(authorised.hex()), "garbage"};
  const std::uint64_t now = 1000;

  struct Case {
    const char* name;
    PublicKeyDoc doc;
    std::vector<std::string> expected_keys;  // empty: refused
  };
  // Each document holds a primary key and then its listed entries. In the expired case built_in is
  // pinned and primary, but its one entry ran out at 999 with now at 1000, so the document is
  // refused. In the last case not_after is 1000 and the key still counts: the bound is inclusive.
  // Trusted keys come back in the served spelling, so an upper-case key stays upper case.
  const std::vector<Case> cases = {
      {"the built-in key alone, upper case", {brindle_test::upper(built_in.hex()), {}},
       {brindle_test::upper(built_in.hex())}},
      {"a well-formed key no one pins", {stranger.hex(), {}}, {}},
      {"both keys of the variable", {stranger.hex(), {served_key(extra_one), served_key(extra_two)}},
       {extra_one.hex(), extra_two.hex()}},
      {"a pinned key under a wrong served id", {stranger.hex(), {served_key(built_in, "wrong")}}, {built_in.hex()}},
      {"a key the key set authorises", {authorised.hex(), {}}, {authorised.hex()}},
      {"every key expired, the primary pinned", {built_in.hex(), {served_key(built_in, "", now - 1)}}, {}},
      {"an expiry equal to now", {stranger.hex(), {served_key(stranger), served_key(built_in, "", now)}},
       {built_in.hex()}},
  };
  for (const auto& c : cases) {
    const auto trusted = brindle::trusted_served_keys(c.doc, now, pinned, authorised_keys);
    if (c.expected_keys.empty()) {
      ASSERT_FALSE(trusted) << c.name;
      EXPECT_EQ(trusted.error(),
                "served public_key.json does not match the pinned log key — refusing to trust the served log");
      continue;
    }
    ASSERT_TRUE(trusted) << c.name;
    std::vector<std::string> keys;
    for (const auto& k : trusted->keys) keys.push_back(k.public_key);
    EXPECT_EQ(keys, c.expected_keys) << c.name;
    // The primary is the first trusted key, not necessarily the one the document names: with both
    // keys of the variable the document names the stranger, yet extra_one becomes primary.
    EXPECT_EQ(trusted->primary, c.expected_keys.front()) << c.name;
  }
  // Without the variable the extra keys are strangers.
  EXPECT_FALSE(brindle::trusted_served_keys({extra_one.hex(), {}}, now, {built_in.hex()}, {}));
}

TEST(PinnedKeys, UnattributedKeySetHeadsTheWarnings) {
  bool verified = true;
  std::vector<std::string> warnings = {"first", "second"};
  brindle::note_unattributed_key_set(std::nullopt, verified, warnings);
  EXPECT_TRUE(verified);
  EXPECT_EQ(warnings.size(), 2u);
  brindle::note_unattributed_key_set("the served key set is not signed by any root this build pins", verified,
                                     warnings);
  EXPECT_FALSE(verified);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "the log serves a key set this verifier cannot attribute to its pinned root (the served key set is not "
            "signed by any root this build pins); refusing to treat the log as verified");
  EXPECT_EQ(warnings[1], "first");
}

// A log of three one-byte leaves whose root and proofs are put together by hand from leaf_hash and
// node_hash, giving the tests a tree to hold the verifier against. Tests copy its bundle and spoil
// one detail at a time.
struct BundleFixture {
  TestKey primary{21};
  TestKey secondary{22};
  std::vector<brindle::Entry> entries;
  std::string root_hex;
  BundleFixture() {
    for (int i = 0; i < 3; ++i) entries.push_back({"account-key", {static_cast<std::uint8_t>('a' + i)}});
    const auto l = [&](int i) { return brindle::leaf_hash(entries[i]); };
    // With three leaves the first two are paired and the third joins one level up: node(node(l0,
    // l1), l2).
    root_hex = brindle::encode_hex(brindle::node_hash(brindle::node_hash(l(0), l(1)), l(2)));
  }
  // Lists the siblings from the leaf upwards. Leaves 0 and 1 need two hashes, their neighbour and
  // then l2; leaf 2 sits one level higher and needs only the hash of the pair. `size` is written
  // into the proof but does not shape the path, which is that of the three-leaf tree.
  brindle::InclusionProof proof(std::uint64_t index, std::uint64_t size = 3) const {
    const auto l = [&](int i) { return brindle::encode_hex(brindle::leaf_hash(entries[i])); };
    const auto pair = brindle::encode_hex(brindle::node_hash(brindle::leaf_hash(entries[0]),
                                                             brindle::leaf_hash(entries[1])));
    std::vector<std::string> path;
    if (index == 0) path = {l(1), l(2)};
    if (index == 1) path = {l(0), l(2)};
    if (index == 2) path = {pair};
    return {index, size, path};
  }
  // The primary and secondary keys are offered whoever signs, so the choice of signer decides
  // whether the head can verify.
  LogBundle bundle(const TestKey& signer) const {
    LogBundle b;
    b.public_key = primary.hex();
    b.keys = {served_key(secondary)};
    b.heads = {brindle_test::signed_head(signer, brindle::kAccountKeysLabel, 3, root_hex)};
    b.entries = entries;
    for (std::uint64_t i = 0; i < 3; ++i) b.proved.push_back({entries[i], proof(i)});
    return b;
  }
};

TEST(BundleHeads, ChoosesAndVerifiesTheHead) {
  const BundleFixture f;
  const TestKey stranger(23);
  const auto by_primary = brindle::verify_bundle_head(f.bundle(f.primary), 0, brindle::kAccountKeysLabel);
  EXPECT_TRUE(by_primary.signature_valid);
  EXPECT_EQ(by_primary.tree_size, 3u);
  EXPECT_EQ(by_primary.root_hex, f.root_hex);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(by_primary.check_inclusion(f.entries, i)) << i;

  EXPECT_TRUE(brindle::verify_bundle_head(f.bundle(f.secondary), 0, brindle::kAccountKeysLabel).signature_valid);
  // The label is part of the signed bytes, so a head signed for one tree cannot pass as the head
  // of another.
  EXPECT_FALSE(brindle::verify_bundle_head(f.bundle(f.primary), 0, brindle::kBinariesLabel).signature_valid);
  const auto by_stranger = brindle::verify_bundle_head(f.bundle(stranger), 0, brindle::kAccountKeysLabel);
  EXPECT_FALSE(by_stranger.signature_valid);
  EXPECT_EQ(by_stranger.root_hex, f.root_hex);  // still reported

  // An expired secondary is no candidate.
  LogBundle expired = f.bundle(f.secondary);
  // The secondary signed this head, so no other candidate can verify it. At time 6 its expiry of 5
  // has passed; at 5 it still counts.
  expired.keys[0].not_after = 5;
  EXPECT_FALSE(brindle::verify_bundle_head(expired, 6, brindle::kAccountKeysLabel).signature_valid);
  EXPECT_TRUE(brindle::verify_bundle_head(expired, 5, brindle::kAccountKeysLabel).signature_valid);

  // A head naming a key that does not verify it, while another candidate does, is accepted.
  LogBundle misnamed = f.bundle(f.primary);
  // signed_head leaves key_id out of the signed bytes, so changing it does not break the
  // signature.
  misnamed.heads[0].key_id = f.secondary.id();
  EXPECT_TRUE(brindle::verify_bundle_head(misnamed, 0, brindle::kAccountKeysLabel).signature_valid);

  // Of two heads of equal size the later is chosen.
  LogBundle two = f.bundle(f.primary);
  // The stranger's head comes last and is chosen, so verification fails with no fallback to the
  // good head before it. After the swap the primary's head is last and passes.
  two.heads.push_back(brindle_test::signed_head(stranger, brindle::kAccountKeysLabel, 3, f.root_hex));
  EXPECT_FALSE(brindle::verify_bundle_head(two, 0, brindle::kAccountKeysLabel).signature_valid);
  std::swap(two.heads[0], two.heads[1]);
  EXPECT_TRUE(brindle::verify_bundle_head(two, 0, brindle::kAccountKeysLabel).signature_valid);

  const LogBundle none;
  // A bundle without heads is answered with empty values rather than an error, so callers have to
  // look at signature_valid.
  const auto no_head = brindle::verify_bundle_head(none, 0, brindle::kAccountKeysLabel);
  EXPECT_FALSE(no_head.head);
  EXPECT_EQ(no_head.tree_size, 0u);
  EXPECT_TRUE(no_head.root_hex.empty());
  EXPECT_FALSE(no_head.signature_valid);
}

TEST(BundleHeads, CheckInclusionEdges) {
  const BundleFixture f;
  LogBundle b = f.bundle(f.primary);
  // A proof for another size is ignored; of two proofs of one leaf the later wins.
  b.proved[0].proof.tree_size = 4;
  // The entry beside this proof is leaf 1, but filing goes by the index inside the proof.
  b.proved.push_back({f.entries[1], f.proof(0)});  // a proof of leaf 0 filed last under index 0
  // One hash is the right path length for leaf 2, but this one leads to a different root.
  b.proved.push_back({f.entries[2], {2, 3, {std::string(64, '0')}}});
  const auto head = brindle::verify_bundle_head(b, 0, brindle::kAccountKeysLabel);
  EXPECT_TRUE(head.check_inclusion(f.entries, 0));
  EXPECT_TRUE(head.check_inclusion(f.entries, 1));
  EXPECT_FALSE(head.check_inclusion(f.entries, 2));  // the later, wrong proof won

  LogBundle stale = f.bundle(f.primary);
  // This was the only proof for leaf 1, so once its size disagrees with the head nothing is left
  // to show inclusion.
  stale.proved[1].proof.tree_size = 2;
  const auto stale_head = brindle::verify_bundle_head(stale, 0, brindle::kAccountKeysLabel);
  EXPECT_FALSE(stale_head.check_inclusion(f.entries, 1));
  // An index equal to the number of entries is false even with a proof filed under it.
  LogBundle past = f.bundle(f.primary);
  // Index 2 exists in the tree and this path is correct for it, but the list passed below has two
  // entries, so there is nothing at that index to hash.
  past.proved.push_back({f.entries[0], {2, 3, f.proof(2).audit_path}});
  const auto past_head = brindle::verify_bundle_head(past, 0, brindle::kAccountKeysLabel);
  std::vector<brindle::Entry> two_entries(f.entries.begin(), f.entries.begin() + 2);
  EXPECT_FALSE(past_head.check_inclusion(two_entries, 2));
  // The entry checked is the one of the list, not the copy kept with the proof.
  std::vector<brindle::Entry> changed = f.entries;
  // The proof and the copy stored with it still belong to `b`; hashing `z` along the same path
  // misses the root.
  changed[1].data = {'z'};
  EXPECT_FALSE(brindle::verify_bundle_head(f.bundle(f.primary), 0, brindle::kAccountKeysLabel)
                   .check_inclusion(changed, 1));
}

TEST(BundleHeads, ClockReadsMilliseconds) {
  // Readings before and after bracket the value, so no tolerance is needed and a result in seconds
  // or microseconds would fall outside. This holds as long as the system clock is not set back
  // during the test.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = brindle::unix_time_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
