// Folding a group's Discord claim records as each claims listing does: 10,000 records over
// 1,000 Discord accounts in a group with 50 admins (goal: under 5 ms).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "venlox/engine/discord_claim/claim_fold.hpp"

namespace discord_claim_fold_bench {

namespace {

using namespace venlox::engine::discord_claim;

constexpr int kRecordCount = 10'000;
constexpr int kAccountCount = 1'000;
constexpr int kAdminCount = 50;
constexpr int kMemberCount = 2'000;

// 8,000 claims by 2,000 members, one in eight signed by the other key class; 1,000 unclaims by
// the claimant or someone else; 1,000 revokes, half by admins, some naming no claim.
std::vector<ClaimRecord> claim_records() {
  std::vector<ClaimRecord> records;
  records.reserve(kRecordCount);
  const int claims = kRecordCount * 8 / 10;
  for (int i = 0; i < claims; ++i) {
    records.push_back(ClaimRecord{.id = fmt::format("01HCLAIM{:08}", (i * 7919) % claims),
                                  .poster_id = fmt::format("user-{}", i % kMemberCount),
                                  .op = ClaimOp::claim,
                                  .discord_user_id = fmt::format("{}", 100000000000000000LL + (i * 31) % kAccountCount),
                                  .kid = i % 8 == 0 ? "prod-1" : "dev-1",
                                  .iat = 1700000000000LL + (i * 104729) % 5000});
  }
  for (int i = 0; i < kRecordCount / 10; ++i) {
    const int target = (i * 13) % claims;
    const ClaimRecord& claim = records[static_cast<std::size_t>(target)];
    records.push_back(ClaimRecord{.id = fmt::format("01HUNCLM{:08}", i),
                                  .poster_id = i % 3 == 0 ? std::string("user-x") : claim.poster_id,
                                  .op = ClaimOp::unclaim,
                                  .target_id = claim.id});
  }
  for (int i = 0; i < kRecordCount / 10; ++i) {
    records.push_back(ClaimRecord{.id = fmt::format("01HRVOKE{:08}", i),
                                  .poster_id = fmt::format("user-{}", i % (2 * kAdminCount)),
                                  .op = ClaimOp::revoke,
                                  .target_id = fmt::format("01HCLAIM{:08}", (i * 17) % (claims + 500))});
  }
  return records;
}

void BM_DiscordClaimFold(benchmark::State& state) {
  const auto records = claim_records();
  std::set<std::string> admins;
  for (int i = 0; i < kAdminCount; ++i) admins.insert(fmt::format("user-{}", 2 * i));
  std::size_t listed = 0;
  for (auto _ : state) {
    auto claims = fold_claims(records, admins, false);
    listed = claims.size();
    benchmark::DoNotOptimize(claims);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_DiscordClaimFold)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace discord_claim_fold_bench
