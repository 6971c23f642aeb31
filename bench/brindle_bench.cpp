// The log verifier's two costs that grow with the log: 1,000 inclusion checks in a
// 1,000,000-leaf tree (goal: under 50 ms), and reading a 100 MB entries.json (goal: under
// 2 s). A program of its own: it needs nothing but the verifier. Prints each time, the best
// of five runs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "brindle/documents.hpp"
#include "brindle/merkle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

brindle::Entry bench_entry(std::size_t i) {
  const std::string data = fmt::format(R"({{"user_id":"u{}","identity_version":1,"account_id_pub":"{:064x}","seq":{}}})",
                                       i, i * 2654435761u, i);
  return {"account-key", brindle::Bytes(data.begin(), data.end())};
}

// Every level of a power-of-two tree over the leaves, leaf level first.
std::vector<std::vector<brindle::Hash>> tree_levels(const std::vector<brindle::Entry>& entries) {
  std::vector<std::vector<brindle::Hash>> levels(1);
  levels[0].reserve(entries.size());
  for (const auto& e : entries) levels[0].push_back(brindle::leaf_hash(e));
  while (levels.back().size() > 1) {
    const auto& below = levels.back();
    std::vector<brindle::Hash> up;
    up.reserve((below.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < below.size(); i += 2) up.push_back(brindle::node_hash(below[i], below[i + 1]));
    // An odd node is carried up unchanged, as the tree hash does with its right edge.
    if (below.size() % 2 == 1) up.push_back(below.back());
    levels.push_back(std::move(up));
  }
  return levels;
}

brindle::InclusionProof proof_of(const std::vector<std::vector<brindle::Hash>>& levels, std::uint64_t index) {
  brindle::InclusionProof proof{index, levels[0].size(), {}};
  std::uint64_t at = index;
  for (std::size_t level = 0; level + 1 < levels.size(); ++level, at /= 2) {
    const std::uint64_t sibling = at ^ 1;
    if (sibling < levels[level].size()) proof.audit_path.push_back(brindle::encode_hex(levels[level][sibling]));
  }
  return proof;
}

double best_ms(int runs, auto&& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kLeaves = 1'000'000;
  constexpr std::size_t kChecks = 1'000;
  std::vector<brindle::Entry> entries;
  entries.reserve(kLeaves);
  for (std::size_t i = 0; i < kLeaves; ++i) entries.push_back(bench_entry(i));
  const auto levels = tree_levels(entries);
  const brindle::Sth head{.tree_size = kLeaves, .root_hash = brindle::encode_hex(levels.back()[0])};
  std::vector<brindle::InclusionProof> proofs;
  for (std::size_t i = 0; i < kChecks; ++i) proofs.push_back(proof_of(levels, (i * 7919) % kLeaves));

  std::size_t verified = 0;
  const double inclusion_ms = best_ms(5, [&] {
    verified = 0;
    for (const auto& proof : proofs) verified += brindle::verify_inclusion(entries[proof.leaf_index], proof, head);
  });
  if (verified != kChecks) {
    fmt::print(stderr, "only {} of {} proofs verified\n", verified, kChecks);
    return 1;
  }
  fmt::print("{} inclusion checks in a {}-leaf tree: {:.1f} ms (goal: under 50 ms)\n", kChecks, kLeaves, inclusion_ms);

  // entries.json of about 100 MB: the same leaves, written as the log serves them.
  std::string text = "[";
  for (std::size_t i = 0; text.size() < 100'000'000; ++i) {
    if (i > 0) text += ',';
    const auto& e = entries[i % kLeaves];
    text += fmt::format(R"({{"tenant":"{}","data":"{}"}})", e.tenant, brindle::encode_hex(e.data));
  }
  text += ']';
  std::size_t read = 0;
  const double entries_ms = best_ms(5, [&] {
    auto list = brindle::read_entries(text);
    read = list ? list->size() : 0;
  });
  if (read == 0) {
    fmt::print(stderr, "entries.json did not read\n");
    return 1;
  }
  fmt::print("reading a {:.1f} MB entries.json ({} entries): {:.0f} ms (goal: under 2000 ms)\n", text.size() / 1e6,
             read, entries_ms);
  return 0;
}
