#pragma once
// A reference for the transparency log's tests, written straight from RFC 9162: the tree
// hash MTH of section 2.1.1 by its recursive definition over the leaf inputs, and the
// consistency-proof check of section 2.1.4.2. Slow and plain on purpose: the log's own tree
// code and the verifier's checks are held against it.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/crypto/hash.hpp"

namespace venlox::testing::merkle_reference {

using Hash = std::array<std::uint8_t, 32>;

inline Hash sha256(std::span<const std::uint8_t> bytes) {
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, bytes);
  Hash out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

// The log's leaf input: the tenant's 32-bit length, the tenant, then the data.
inline std::vector<std::uint8_t> leaf_input(std::string_view tenant, std::string_view data) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(tenant.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), tenant.begin(), tenant.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Hash node(const Hash& left, const Hash& right) {
  std::vector<std::uint8_t> bytes{0x01};
  bytes.insert(bytes.end(), left.begin(), left.end());
  bytes.insert(bytes.end(), right.begin(), right.end());
  return sha256(bytes);
}

// MTH(D[n]): SHA-256() for n = 0, SHA-256(0x00 || d0) for one leaf, else the node over the
// largest power of two k < n leaves on the left and the rest on the right.
inline Hash mth(std::span<const std::vector<std::uint8_t>> inputs) {
  if (inputs.empty()) return sha256({});
  if (inputs.size() == 1) {
    std::vector<std::uint8_t> bytes{0x00};
    bytes.insert(bytes.end(), inputs[0].begin(), inputs[0].end());
    return sha256(bytes);
  }
  std::size_t k = 1;
  while (k * 2 < inputs.size()) k *= 2;
  return node(mth(inputs.subspan(0, k)), mth(inputs.subspan(k)));
}

// Section 2.1.4.2, step by step: whether `proof` shows that the tree of size `first` with
// `first_root` is a prefix of the tree of size `second` with `second_root`.
inline bool verify_consistency(std::uint64_t first, std::uint64_t second, const Hash& first_root,
                               const Hash& second_root, std::vector<Hash> proof) {
  if (first > second) return false;
  if (first == second) return proof.empty() && first_root == second_root;
  if (first == 0) return false;
  if (proof.empty()) return false;
  // If first is an exact power of 2, prepend first_root to the path.
  if ((first & (first - 1)) == 0) proof.insert(proof.begin(), first_root);
  std::uint64_t fn = first - 1;
  std::uint64_t sn = second - 1;
  if ((fn & 1) == 1) {
    while ((fn & 1) == 1) {
      fn >>= 1;
      sn >>= 1;
    }
  }
  Hash fr = proof[0];
  Hash sr = proof[0];
  for (std::size_t i = 1; i < proof.size(); ++i) {
    const Hash& c = proof[i];
    if (sn == 0) return false;
    if ((fn & 1) == 1 || fn == sn) {
      fr = node(c, fr);
      sr = node(c, sr);
      if ((fn & 1) == 0) {
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      sr = node(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return fr == first_root && sr == second_root && sn == 0;
}

}  // namespace venlox::testing::merkle_reference
