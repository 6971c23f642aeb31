// Contact keys: one party's safety-number fingerprint of an ML-DSA-44 account key (1,312
// bytes, 5,200 SHA-512 rounds), and a batch pin of 500 peers against an in-process testbed
// where 50 of the pinned keys have changed (the account-keys read of 500 rows, the pins
// read once, 50 re-pins each with its notice and decision follow-up).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_signed_in.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/safety/contact_pins.hpp"
#include "venlox/engine/safety/safety_numbers.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace safety_bench {

namespace {

using namespace venlox;

constexpr int kPeers = 500;
constexpr int kChanged = 50;
constexpr std::size_t kKeyBytes = 1312;

crypto::Bytes peer_key(int peer, std::uint8_t generation) {
  crypto::Bytes key(kKeyBytes);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 31 + peer * 7 + generation);
  return key;
}
std::string peer_id(int peer) { return fmt::format("peer{:03}", peer); }

void BM_safety_number_digits(benchmark::State& state) {
  const crypto::Bytes key = peer_key(1, 0);
  for (auto _ : state) benchmark::DoNotOptimize(engine::safety::safety_number_digits(key, "01JV0000000000000000000000"));
}
BENCHMARK(BM_safety_number_digits)->Unit(benchmark::kMillisecond);

// u1 signed in against the testbed, which publishes a key for each of 500 peers.
struct PinSetup : bench::SignedInBenchSession {
  PinSetup() : SignedInBenchSession("safety", 4, 2) {
    nlohmann::json world{{"accounts", nlohmann::json::array()}};
    for (int p = 0; p < kPeers; ++p) {
      world["accounts"].push_back(
          {{"user_id", peer_id(p)}, {"identity_version", 2}, {"account_id_pub", api::base64_encode(peer_key(p, 1))}});
      ids.push_back(peer_id(p));
    }
    sign_in(std::move(world));
  }

  // Every peer pinned with the published key, except the first 50 whose pins hold the key
  // they had before; no notices or decisions yet.
  void reset_pins() {
    core::db::Connection& conn = db();
    if (!conn.exec("DELETE FROM contact_verification; DELETE FROM key_change_notice; DELETE FROM verification_record;"))
      std::abort();
    auto savepoint = core::db::Savepoint::begin(conn, "pins");
    if (!savepoint) std::abort();
    for (int p = 0; p < kPeers; ++p) {
      const crypto::Bytes key = peer_key(p, p < kChanged ? 0 : 1);
      if (!conn.execute("INSERT INTO contact_verification (peer_user_id, account_id_pub, identity_version, verified) "
                      "VALUES (?1, ?2, 1, ?3)",
                      {std::string_view(ids[p]), core::db::Blob{key}, std::int64_t{p % 2}}))
        std::abort();
    }
    if (!savepoint->commit()) std::abort();
  }

  std::vector<std::string> ids;
};

void BM_batch_pin_500_peers_50_changed(benchmark::State& state) {
  PinSetup s;
  auto handle = s.session->state_handle();
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_pins();
    state.ResumeTiming();
    auto pinned = s.run(engine::safety::batch_check_and_pin_account_keys(handle, s.ids));
    if (!pinned) {
      state.SkipWithError(pinned.error().display().c_str());
      break;
    }
  }
  const auto notices = s.db().query_optional_integer("SELECT COUNT(*) FROM key_change_notice");
  if (!notices || **notices != kChanged) state.SkipWithError("the batch did not re-pin exactly the 50 changed keys");
}
BENCHMARK(BM_batch_pin_500_peers_50_changed)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

}  // namespace safety_bench
