// The tenant rules of the two trees, the selections of one user's or one release's leaves,
// and the whole check of a release against a signed binaries tree.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "brindle/audits.hpp"
#include "test_keys.hpp"

namespace {

using brindle::Entry;

// The seq is carried inside the leaf and is independent of the entry's position in the log, which
// lets the cases below pick values such as 9 or -2 and find them again in the messages.
Entry key_leaf(std::string user, std::uint64_t version, std::int64_t seq) {
  return brindle::account_key_entry({std::move(user), version, "ab", seq});
}

// The defaults form an acceptable payload leaf whose two hashes agree, so a case changes just the
// fields it is about. Designated initialisers must follow the declaration order here.
struct Artifact {
  std::string tag = "v1";
  std::string platform = "linux";
  std::string arch = "x86_64";
  std::string bundle = "appimage";
  std::string name = "venlox.AppImage";
  std::string layer = "payload";
  std::string payload = "p1";
  std::string artifact = "p1";
};

// Writes the JSON by hand, so that a test can state any combination of fields. The toolchain is
// given as an array, which exercises the positional form of that record. Values are inserted
// without escaping and must not contain quotes or backslashes.
Entry binary_leaf(const Artifact& a) {
  const std::string text = fmt::format(
      R"({{"release_tag":"{}","commit":"c","platform":"{}","arch":"{}","bundle":"{}","artifact_name":"{}",)"
      R"("layer":"{}","payload_sha256":"{}","artifact_sha256":"{}","toolchain":["1","2","3","img",0],)"
      R"("provenance_uri":"u"}})",
      a.tag, a.platform, a.arch, a.bundle, a.name, a.layer, a.payload, a.artifact);
  return Entry{"binaries", brindle::Bytes(text.begin(), text.end())};
}

// The refusal of the last entry after the others were appended, or empty when every one goes in.
std::string last_refusal(const std::vector<Entry>& entries) {
  brindle::EntryLog log;
  // A validator is registered under the tenant name its entries carry, so this name has to match
  // the one in the entry.
  log.register_validator("account-key", brindle::account_key_validator);
  log.register_validator("binaries", brindle::binaries_validator);
  std::string refusal;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto appended = log.append(entries[i]);
    if (!appended) {
      // A refusal before the last entry means that the case itself is set up wrongly, so it is
      // reported apart from the comparison of texts.
      EXPECT_EQ(i + 1, entries.size()) << "refused early: " << appended.error().text();
      refusal = appended.error().text();
    }
  }
  return refusal;
}

// Versions are judged in the order of appending, separately for each user. Gaps such as 3 then 5
// are fine, and a leaf of another tenant in between does not make the rule forget version 1. The
// malformed leaf is an empty JSON array, read as the positional form with no elements.
TEST(AccountKeyRule, VersionsOfOneUserNeverRepeatOrGoBack) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"3 then 3", {key_leaf("u", 3, 4), key_leaf("u", 3, 9)},
       "tenant `account-key` invariant violated: duplicate identity_version for user `u`: version 3 at seq 9 "
       "conflicts with seq 4"},
      {"4 then 3", {key_leaf("u", 4, 1), key_leaf("u", 3, -2)},
       "tenant `account-key` invariant violated: identity_version regression for user `u`: seq -2 is version 3 but "
       "seq 1 already reached version 4"},
      {"3 then 5", {key_leaf("u", 3, 0), key_leaf("u", 5, 1)}, ""},
      {"two users at one version", {key_leaf("u", 1, 0), key_leaf("v", 1, 1)}, ""},
      {"a leaf of another tenant between", {key_leaf("u", 1, 0), binary_leaf({}), key_leaf("u", 1, 2)},
       "tenant `account-key` invariant violated: duplicate identity_version for user `u`: version 1 at seq 2 "
       "conflicts with seq 0"},
      {"a malformed new leaf", {key_leaf("u", 1, 0), Entry{"account-key", {'[', ']'}}},
       "tenant `account-key` invariant violated: malformed account-key leaf: invalid length 0, expected struct "
       "AccountKeyLeaf with 4 elements at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_refusal(c.entries), c.refusal) << c.name;
}

TEST(BinariesRule, SbomForksOrderAndPayloads) {
  // A correct sbom to copy from: platform and arch are "any", the layer is payload and both hashes
  // are p1. The copies below break one property each, apart from sbom_bare.
  Artifact sbom{.platform = "any", .arch = "any", .bundle = "sbom", .name = "venlox.cdx.json"};
  Artifact sbom_signed = sbom;
  sbom_signed.layer = "signed";
  Artifact sbom_json = sbom;
  sbom_json.name = "venlox.json";
  Artifact sbom_bare = sbom;
  // The suffix alone is a complete name, so this one is accepted.
  sbom_bare.name = ".cdx.json";
  Artifact sbom_hash = sbom;
  sbom_hash.artifact = "other";
  Artifact sbom_platform = sbom;
  sbom_platform.platform = "linux";
  // Same release, platform, arch, bundle and layer as the default leaf but with hash p2 against
  // p1, which makes it a fork.
  Artifact fork{.artifact = "p2"};
  // The name is not part of what identifies an artifact: with the same hash, a second leaf under a
  // new name is accepted.
  Artifact renamed{.name = "another-name"};
  Artifact signed_after{.layer = "signed", .payload = "p1", .artifact = "s1"};
  // No payload leaf with hash p9 comes before it, unlike signed_after, whose p1 is that of the
  // default leaf.
  Artifact signed_early{.layer = "signed", .payload = "p9", .artifact = "s9"};
  const auto tag = [](std::string t) { return Artifact{.tag = std::move(t), .payload = "p-" + t, .artifact = "p-" + t}; };
  // Its payload p1 was logged under v1. The case shows that the search for a matching payload
  // reaches across releases.
  Artifact v2_signed{.tag = "v2", .layer = "exe", .payload = "p1", .artifact = "e2"};

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string refusal;
  };
  // The validators' own words follow this prefix, which names the tenant.
  const std::string frame = "tenant `binaries` invariant violated: ";
  // Each case starts from an empty log. In "A A B A" the second A passes because A is still the
  // current tag, while the last one is refused because B has taken over.
  const std::vector<Case> cases = {
      {"an sbom of layer signed", {binary_leaf(sbom_signed)}, frame + "sbom leaf for v1 is layer Signed, not payload"},
      {"an sbom ending in .json alone", {binary_leaf(sbom_json)},
       frame + "sbom leaf for v1 artifact `venlox.json` does not end in .cdx.json"},
      {"an sbom named .cdx.json", {binary_leaf(sbom_bare)}, ""},
      {"an sbom whose hashes differ", {binary_leaf(sbom_hash)},
       frame + "sbom leaf for v1 has artifact_sha256 != payload_sha256"},
      {"an sbom for one platform", {binary_leaf(sbom_platform)},
       frame + "sbom leaf for v1 names platform/arch linux/any, not any/any"},
      {"a fork", {binary_leaf({}), binary_leaf(fork)},
       frame + "fork for v1/linux/x86_64/appimage (Payload): artifact_sha256 p2 conflicts with earlier p1"},
      {"the same artifact again under another name", {binary_leaf({}), binary_leaf(renamed)}, ""},
      {"A A B A", {binary_leaf(tag("A")), binary_leaf(tag("A")), binary_leaf(tag("B")), binary_leaf(tag("A"))},
       frame + "release_tag `A` reappears out of publish order (current tag is `B`)"},
      {"a signed artifact after its payload", {binary_leaf({}), binary_leaf(signed_after)}, ""},
      {"a signed artifact before its payload", {binary_leaf(signed_early)},
       frame + "Signed artifact `venlox.AppImage` (v1) has no matching payload leaf with payload_sha256 p9"},
      {"an executable of a later release on an earlier payload", {binary_leaf({}), binary_leaf(v2_signed)}, ""},
      {"a malformed record", {Entry{"binaries", {'{', '}'}}},
       frame + "malformed binary leaf: missing field `release_tag` at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_refusal(c.entries), c.refusal) << c.name;
}

TEST(LeafSelections, OneUserOrOneRelease) {
  // Positions matter here: user u is at 0 and 4, release v2 at 5, and the unreadable leaves at 2
  // and 6 must be passed over without shifting the others.
  const std::vector<Entry> entries = {key_leaf("u", 1, 0), key_leaf("v", 1, 1), Entry{"account-key", {'x'}},
                                      binary_leaf({}), key_leaf("u", 2, 4), binary_leaf(Artifact{.tag = "v2"}),
                                      Entry{"binaries", {'x'}}};
  const auto leaves = brindle::user_leaves(entries, "u");
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].first, 0u);
  // The index counts entries of the whole log, not those of the user, so that it can be used to
  // look up a proof.
  EXPECT_EQ(leaves[1].first, 4u);
  EXPECT_EQ(leaves[1].second.identity_version, 2u);
  const auto records = brindle::release_records(entries, "v2");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, 5u);
  EXPECT_TRUE(brindle::user_leaves(entries, "w").empty());
}

// A signed binaries tree of the given entries with every proof, built leaf by leaf.
brindle::LogBundle binaries_bundle(const brindle_test::TestKey& key, const std::vector<Entry>& entries) {
  // Power-of-two sized trees keep the proof simple: pad with leaves of another tenant.
  std::vector<Entry> all = entries;
  // An empty list still gives a tree of one leaf. Three entries are padded to four, and the
  // padding leaf holds its own index, 3, as data.
  std::size_t size = 1;
  while (size < all.size()) size *= 2;
  while (all.size() < size) all.push_back(Entry{"padding", {static_cast<std::uint8_t>(all.size())}});
  // Level 0 holds the leaf hashes, and each further level halves the count until one root is left.
  std::vector<std::vector<brindle::Hash>> levels{{}};
  for (const auto& e : all) levels[0].push_back(brindle::leaf_hash(e));
  while (levels.back().size() > 1) {
    std::vector<brindle::Hash> up;
    // Reading i + 1 is within bounds because the size is a power of two, so each level above the
    // root is even.
    for (std::size_t i = 0; i < levels.back().size(); i += 2) up.push_back(brindle::node_hash(levels.back()[i], levels.back()[i + 1]));
    levels.push_back(up);
  }
  brindle::LogBundle bundle;
  bundle.public_key = key.hex();
  bundle.entries = all;
  bundle.heads = {brindle_test::signed_head(key, brindle::kBinariesLabel, size, brindle::encode_hex(levels.back()[0]))};
  // Padding leaves get proofs too, which makes position i in proved the proof of leaf i. The
  // missing-proof test relies on that.
  for (std::size_t i = 0; i < size; ++i) {
    brindle::InclusionProof proof{i, size, {}};
    std::size_t at = i;
    // The sibling differs in the lowest bit of the index, and halving moves to the parent. For
    // leaf 2 of 4 the path is node 3 of level 0, then node 0 of level 1. The root level is left
    // out, since the verifier computes it.
    for (std::size_t level = 0; level + 1 < levels.size(); ++level, at /= 2) {
      proof.audit_path.push_back(brindle::encode_hex(levels[level][at ^ 1]));
    }
    bundle.proved.push_back({all[i], proof});
  }
  return bundle;
}

TEST(ReleaseCheck, VerifyRelease) {
  const brindle_test::TestKey key(31);
  const brindle_test::TestKey stranger(32);
  // Keeps the default payload p1, so the executable has its payload leaf right before it in the
  // log.
  Artifact exe{.name = "venlox", .layer = "exe", .artifact = "e1"};
  // The v2 leaf shows that a check of v1 leaves other releases out of its artifacts.
  const std::vector<Entry> entries = {binary_leaf({}), binary_leaf(exe), binary_leaf(Artifact{.tag = "v2", .payload = "q", .artifact = "q"})};

  const auto good = brindle::verify_release(binaries_bundle(key, entries), "v1", 0);
  EXPECT_TRUE(good.found);
  EXPECT_TRUE(good.chain_valid);
  EXPECT_TRUE(good.violations.empty());
  ASSERT_EQ(good.artifacts.size(), 2u);
  EXPECT_TRUE(good.artifacts[0].included && good.artifacts[1].included);
  EXPECT_EQ(good.artifacts[1].layer, brindle::Layer::Exe);
  // Three entries and one padding leaf.
  EXPECT_EQ(good.sth_tree_size, 4u);

  // An unknown release is told by found alone; the log itself is in order, so chain_valid stays
  // true.
  const auto absent = brindle::verify_release(binaries_bundle(key, entries), "v9", 0);
  EXPECT_FALSE(absent.found);
  EXPECT_TRUE(absent.artifacts.empty());
  EXPECT_TRUE(absent.chain_valid);

  // This bundle carries the same key that signed it and passes. It is the control for the swapped
  // key below.
  const auto unsigned_head = brindle::verify_release(binaries_bundle(stranger, entries), "v1", 0);
  // The bundle's key is the stranger's own here, so swap in the right key to make the head untrusted.
  brindle::LogBundle wrong_key = binaries_bundle(stranger, entries);
  wrong_key.public_key = key.hex();
  const auto untrusted = brindle::verify_release(wrong_key, "v1", 0);
  EXPECT_TRUE(unsigned_head.chain_valid);
  EXPECT_FALSE(untrusted.chain_valid);
  ASSERT_FALSE(untrusted.violations.empty());
  EXPECT_EQ(untrusted.violations[0], "binaries STH signature is invalid — published head is not trustworthy");
  EXPECT_TRUE(untrusted.artifacts[0].included);  // the proofs still hold against that head

  brindle::LogBundle missing_proof = binaries_bundle(key, entries);
  // Proof 1 belongs to the executable. The payload leaf keeps its proof, so exactly one violation
  // is expected.
  missing_proof.proved.erase(missing_proof.proved.begin() + 1);
  const auto not_included = brindle::verify_release(missing_proof, "v1", 0);
  EXPECT_FALSE(not_included.chain_valid);
  EXPECT_EQ(not_included.violations,
            std::vector<std::string>{"artifact `venlox` (Exe) is not provably included in the signed binaries tree"});

  // A refused entry of another release spoils every release checked against the log.
  std::vector<Entry> forked = entries;
  // The fourth entry forks v2, with hash r against the earlier q. Signature and proofs are all in
  // order, so the tenant rule alone has to fail the check.
  forked.push_back(binary_leaf(Artifact{.tag = "v2", .payload = "q", .artifact = "r"}));
  const auto spoiled = brindle::verify_release(binaries_bundle(key, forked), "v1", 0);
  EXPECT_FALSE(spoiled.chain_valid);
  EXPECT_EQ(spoiled.violations,
            std::vector<std::string>{"tenant `binaries` invariant violated: fork for v2/linux/x86_64/appimage "
                                     "(Payload): artifact_sha256 r conflicts with earlier q"});
}

}  // namespace
