// The stand-in log's Merkle tree, as RFC 9162 section 2.1 defines it: MTH, PATH and PROOF by
// their recursive definitions over the leaf hashes, k the largest power of two below n.
#include "venlox/testbed/tlog_world.hpp"

#include "venlox/crypto/hash.hpp"

namespace venlox::testbed {
namespace {

// SHA-256 of `bytes` as a fixed-size TlogHash, the form in which every node of the tree is held.
TlogHash digest(crypto::ByteView bytes) {
  const auto out = crypto::hash(crypto::HashAlg::Sha256, bytes);
  TlogHash hash{};
  std::copy_n(out.begin(), hash.size(), hash.begin());
  return hash;
}

// The leading 0x01 keeps this input apart from a leaf's, which tlog_leaf_hash starts with 0x00, so
// two child hashes can't pass for leaf data. 65 is 1 + 32 + 32, which puts the right child at byte
// 33.
TlogHash interior(const TlogHash& left, const TlogHash& right) {
  std::array<std::uint8_t, 65> bytes{};
  bytes[0] = 0x01;
  std::copy(left.begin(), left.end(), bytes.begin() + 1);
  std::copy(right.begin(), right.end(), bytes.begin() + 33);
  return digest(bytes);
}

// Strictly below n, so the right part is never empty: 5 gives 4, and 8 gives 4 rather than 8.
// Callers settle ranges of one leaf before they split.
std::uint64_t split_point(std::uint64_t n) {
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

// MTH(D[begin:end]).
TlogHash subtree(const std::vector<TlogHash>& leaves, std::uint64_t begin, std::uint64_t end) {
  // The range must hold at least one leaf; tlog_root answers the empty tree itself.
  const std::uint64_t n = end - begin;
  if (n == 1) return leaves[begin];
  const std::uint64_t k = split_point(n);
  return interior(subtree(leaves, begin, begin + k), subtree(leaves, begin + k, end));
}

// `m` counts from `begin`, hence m - k when going right. Each sibling is pushed after the
// recursion, so `out` runs from the leaf up to the root. For leaf 2 of 3, k is 2, the right side
// is that lone leaf, and the path is just the hash of leaves 0 and 1.
void path(const std::vector<TlogHash>& leaves, std::uint64_t m, std::uint64_t begin, std::uint64_t end,
          std::vector<TlogHash>& out) {
  const std::uint64_t n = end - begin;
  if (n <= 1) return;
  const std::uint64_t k = split_point(n);
  if (m < k) {
    path(leaves, m, begin, begin + k, out);
    out.push_back(subtree(leaves, begin + k, end));
  } else {
    path(leaves, m - k, begin + k, end, out);
    out.push_back(subtree(leaves, begin, begin + k));
  }
}

// SUBPROOF(m, D[begin:end], b).
void subproof(const std::vector<TlogHash>& leaves, std::uint64_t m, std::uint64_t begin, std::uint64_t end,
              bool whole, std::vector<TlogHash>& out) {
  const std::uint64_t n = end - begin;
  // `whole` stays true while the range still starts at leaf 0. Reaching m == n then means the old
  // root itself, which the verifier already holds, so it is left out.
  if (m == n) {
    if (!whole) out.push_back(subtree(leaves, begin, end));
    return;
  }
  const std::uint64_t k = split_point(n);
  // With m == k the old tree is exactly the left part: 2 to 4 gives only the hash of leaves 2 and
  // 3. From 3 to 4 the result is leaf 2, leaf 3, then the hash of leaves 0 and 1.
  if (m <= k) {
    subproof(leaves, m, begin, begin + k, whole, out);
    out.push_back(subtree(leaves, begin + k, end));
  } else {
    subproof(leaves, m - k, begin + k, end, false, out);
    out.push_back(subtree(leaves, begin, begin + k));
  }
}

}  // namespace

// Hashes 0x00, the tenant's length as four big-endian bytes, the tenant, then the data. The length
// fixes where the tenant ends, so "ab" with "c" and "a" with "bc" hash differently.
TlogHash tlog_leaf_hash(std::string_view tenant, std::string_view data) {
  crypto::Bytes bytes;
  bytes.reserve(5 + tenant.size() + data.size());
  bytes.push_back(0x00);
  const auto length = static_cast<std::uint32_t>(tenant.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
  bytes.insert(bytes.end(), tenant.begin(), tenant.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return digest(bytes);
}

// `size` may be below leaves.size(), which gives an earlier root, but must not exceed it: nothing
// here checks.
TlogHash tlog_root(const std::vector<TlogHash>& leaves, std::uint64_t size) {
  if (size == 0) return digest({});
  return subtree(leaves, 0, size);
}

std::vector<TlogHash> tlog_inclusion_path(const std::vector<TlogHash>& leaves, std::uint64_t index,
                                          std::uint64_t size) {
  std::vector<TlogHash> out;
  // An index or size out of range gives an empty path, and so does the only leaf of a one-leaf
  // tree.
  if (index < size && size <= leaves.size()) path(leaves, index, 0, size, out);
  return out;
}

std::vector<TlogHash> tlog_consistency_path(const std::vector<TlogHash>& leaves, std::uint64_t first,
                                            std::uint64_t second) {
  std::vector<TlogHash> out;
  // Equal sizes and a `first` of 0 give an empty proof, as does a `second` beyond the leaves.
  if (first > 0 && first < second && second <= leaves.size()) subproof(leaves, first, 0, second, true, out);
  return out;
}

}  // namespace venlox::testbed
