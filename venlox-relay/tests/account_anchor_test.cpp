// The account-key anchor against a small log built here: paths of several lengths, the time
// check at its edges, which comparison refuses first, and leaves hashed exactly as received.
#include <gtest/gtest.h>

#include "brindle/merkle.hpp"
#include "signed_documents.hpp"
#include "venlox/relay/account_anchor.hpp"

namespace venlox::relay::account_anchor_checks {
namespace {

using testing::seed_of;
using testing::take;
namespace mldsa = crypto::mldsa;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::uint64_t kMaxAge = 3'600;
constexpr std::uint32_t kVersion = 3;
const crypto::Bytes kAccountKey(1312, 0xA7);

std::string leaf_text(std::string_view user, std::uint64_t version, std::string_view key_hex, std::string_view extra = "") {
  return fmt::format(R"({{"user_id":"{}","identity_version":{},"account_id_pub":"{}","seq":4{}}})", user, version,
                     key_hex, extra);
}
crypto::Bytes bytes_of(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

// RFC 9162's tree hash and audit path over the leaves [begin, end).
brindle::Hash tree_hash(const std::vector<crypto::Bytes>& leaves, std::size_t begin, std::size_t end) {
  if (end - begin == 1) return brindle::leaf_hash({std::string(kAccountKeyTree), leaves[begin]});
  std::size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  return brindle::node_hash(tree_hash(leaves, begin, begin + k), tree_hash(leaves, begin + k, end));
}
void audit_path(const std::vector<crypto::Bytes>& leaves, std::size_t m, std::size_t begin, std::size_t end,
                std::vector<brindle::Hash>& out) {
  if (end - begin == 1) return;
  std::size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  if (m < k) {
    audit_path(leaves, m, begin, begin + k, out);
    out.push_back(tree_hash(leaves, begin + k, end));
  } else {
    audit_path(leaves, m - k, begin + k, end, out);
    out.push_back(tree_hash(leaves, begin, begin + k));
  }
}

brindle::VerifyingKey log_key_of(std::uint8_t seed) {
  auto encoded = take(mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed_of(seed))).public_key;
  auto decoded = take(mldsa::VerifyingKey::decode(mldsa::ParameterSet::MlDsa44, encoded));
  return {std::move(encoded), std::move(decoded)};
}

struct Log {
  Log()
      : signing(take(mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, seed_of(0x4C)))),
        key(log_key_of(0x4C)) {
    const std::string hex = brindle::encode_hex(kAccountKey);
    leaves = {bytes_of(leaf_text("someone-else", 1, std::string(2624, 'b'))),
              bytes_of(leaf_text("user-7", kVersion, hex)),
              bytes_of(leaf_text("user-7", kVersion, hex, R"(,"note":"extra key")")),
              bytes_of(fmt::format(R"(["user-7",{},"{}",9])", kVersion, hex)),
              bytes_of(leaf_text("user-8", 1, std::string(2624, 'c'))),
              bytes_of(leaf_text("user-9", 2, std::string(2624, 'd')))};
  }

  crypto::Bytes sign_head(std::uint64_t size, const brindle::Hash& root, std::uint64_t timestamp_ms) const {
    return take(mldsa::sign(signing, brindle::sth_signed_bytes(brindle::kAccountKeysLabel, size, root, timestamp_ms), {},
                            mldsa::kDeterministicRnd));
  }

  // The anchor of leaf `index` under a head signed at `timestamp_ms`.
  AccountAnchor anchor(std::size_t index, std::uint64_t timestamp_ms = kNow * 1000) const {
    AccountAnchor a;
    a.leaf = leaves[index];
    a.leaf_index = index;
    a.tree_size = leaves.size();
    audit_path(leaves, index, 0, leaves.size(), a.audit_path);
    a.tree_head_root = tree_hash(leaves, 0, leaves.size());
    a.tree_head_timestamp = timestamp_ms;
    a.tree_head_signature = sign_head(a.tree_size, a.tree_head_root, timestamp_ms);
    return a;
  }

  mldsa::SigningKey signing;
  brindle::VerifyingKey key;
  std::vector<crypto::Bytes> leaves;
};

const Log& the_log() {
  static const Log log;
  return log;
}

struct Case {
  const char* name;
  AccountAnchor anchor;
  std::int64_t now;
  AnchorVerdict expected;
};

TEST(AnchorCheck, VerdictsInTheOrderOfTheChecks) {
  const Log& log = the_log();
  const std::string upper = [] {
    std::string hex = brindle::encode_hex(kAccountKey);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  auto with_leaf = [&](std::string text, std::uint64_t ts = kNow * 1000) {
    AccountAnchor a = log.anchor(1, ts);
    a.leaf = bytes_of(text);
    return a;
  };
  auto changed = [&](std::size_t index, auto change) {
    AccountAnchor a = log.anchor(index);
    change(a);
    return a;
  };
  const std::string hex = brindle::encode_hex(kAccountKey);
  std::vector<Case> cases = {
      {"leaf 1, path of three", log.anchor(1), kNow, AnchorVerdict::Valid},
      {"leaf with an extra key", log.anchor(2), kNow, AnchorVerdict::Valid},
      {"leaf in array form", log.anchor(3), kNow, AnchorVerdict::Valid},
      {"300 s ahead", log.anchor(1, (kNow + 300) * 1000), kNow, AnchorVerdict::Valid},
      {"301 s ahead", log.anchor(1, (kNow + 301) * 1000), kNow, AnchorVerdict::StaleTreeHead},
      {"exactly the maximum age", log.anchor(1, (kNow - kMaxAge) * 1000), kNow, AnchorVerdict::Valid},
      {"a second older", log.anchor(1, (kNow - kMaxAge - 1) * 1000), kNow, AnchorVerdict::StaleTreeHead},
      {"1,999 ms is second 1", log.anchor(1, 1'999), 1 + kMaxAge, AnchorVerdict::Valid},
      {"1,999 ms, a second later", log.anchor(1, 1'999), 2 + kMaxAge, AnchorVerdict::StaleTreeHead},
      {"now before the epoch, head at 300 s", log.anchor(1, 300'999), -5, AnchorVerdict::Valid},
      {"now before the epoch, head at 301 s", log.anchor(1, 301'000), -5, AnchorVerdict::StaleTreeHead},
      {"leaf without seq", with_leaf(R"({"user_id":"user-7","identity_version":3,"account_id_pub":")" + hex + "\"}"),
       kNow, AnchorVerdict::MalformedLeaf},
      {"leaf with a key twice", with_leaf(leaf_text("user-7", kVersion, hex, R"(,"seq":5)")), kNow,
       AnchorVerdict::MalformedLeaf},
      {"leaf with text after it", with_leaf(leaf_text("user-7", kVersion, hex) + "x"), kNow,
       AnchorVerdict::MalformedLeaf},
      {"another user's leaf", log.anchor(4), kNow, AnchorVerdict::LeafMismatch},
      {"another identity version", with_leaf(leaf_text("user-7", kVersion + 1, hex)), kNow,
       AnchorVerdict::LeafMismatch},
      {"upper-case key", with_leaf(leaf_text("user-7", kVersion, upper)), kNow, AnchorVerdict::LeafMismatch},
      {"upper-case key, stale head", with_leaf(leaf_text("user-7", kVersion, upper), (kNow - 2 * kMaxAge) * 1000), kNow,
       AnchorVerdict::LeafMismatch},
      {"signature of 2,419 bytes", changed(1, [](AccountAnchor& a) { a.tree_head_signature.pop_back(); }), kNow,
       AnchorVerdict::BadTreeHeadSignature},
      {"root not the one signed", changed(1, [](AccountAnchor& a) { a.tree_head_root[0] ^= 1; }), kNow,
       AnchorVerdict::BadTreeHeadSignature},
      {"timestamp not the one signed", changed(1, [](AccountAnchor& a) { a.tree_head_timestamp -= 1; }), kNow,
       AnchorVerdict::BadTreeHeadSignature},
      {"tree size not the one signed", changed(1, [](AccountAnchor& a) { a.tree_size += 1; }), kNow,
       AnchorVerdict::BadTreeHeadSignature},
      {"leaf_index equal to tree_size", changed(1, [](AccountAnchor& a) { a.leaf_index = a.tree_size; }), kNow,
       AnchorVerdict::NotIncluded},
      {"another leaf's index", changed(1, [](AccountAnchor& a) { a.leaf_index = 2; }), kNow, AnchorVerdict::NotIncluded},
      {"path one node long", changed(1, [](AccountAnchor& a) { a.audit_path.push_back(a.audit_path.back()); }), kNow,
       AnchorVerdict::NotIncluded},
      {"path one node short", changed(1, [](AccountAnchor& a) { a.audit_path.pop_back(); }), kNow,
       AnchorVerdict::NotIncluded},
      {"a path node changed", changed(1, [](AccountAnchor& a) { a.audit_path[0][5] ^= 0x10; }), kNow,
       AnchorVerdict::NotIncluded},
      {"re-spaced leaf", with_leaf(fmt::format(R"({{ "user_id": "user-7", "identity_version": {}, "account_id_pub": "{}", "seq": 4 }})",
                                                kVersion, hex)),
       kNow, AnchorVerdict::NotIncluded},
  };
  // Paths of one to three nodes: the last leaf of six has a path of two, the first of three.
  EXPECT_EQ(log.anchor(5).audit_path.size(), 2u);
  EXPECT_EQ(log.anchor(1).audit_path.size(), 3u);
  for (const auto& c : cases) {
    const auto verdict = check_account_anchor(log.key, kMaxAge, c.anchor, "user-7", kAccountKey, kVersion, c.now);
    EXPECT_EQ(anchor_verdict_name(verdict), anchor_verdict_name(c.expected)) << c.name;
  }
}

TEST(AnchorCheck, OtherLogKeyAndOneLeafTree) {
  const Log& log = the_log();
  const brindle::VerifyingKey other_key = log_key_of(0x4D);
  EXPECT_EQ(check_account_anchor(other_key, kMaxAge, log.anchor(1), "user-7", kAccountKey, kVersion, kNow),
            AnchorVerdict::BadTreeHeadSignature);

  // A tree of one leaf: an empty path, the root is the leaf's hash.
  AccountAnchor single;
  single.leaf = log.leaves[1];
  single.tree_size = 1;
  single.tree_head_root = brindle::leaf_hash({std::string(kAccountKeyTree), single.leaf});
  single.tree_head_timestamp = kNow * 1000;
  single.tree_head_signature = log.sign_head(1, single.tree_head_root, single.tree_head_timestamp);
  EXPECT_EQ(check_account_anchor(log.key, kMaxAge, single, "user-7", kAccountKey, kVersion, kNow), AnchorVerdict::Valid);
  single.audit_path.push_back(single.tree_head_root);
  EXPECT_EQ(check_account_anchor(log.key, kMaxAge, single, "user-7", kAccountKey, kVersion, kNow),
            AnchorVerdict::NotIncluded);
}

}  // namespace
}  // namespace venlox::relay::account_anchor_checks
