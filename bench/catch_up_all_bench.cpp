// The catch-up of every MLS group of an account against an in-process testbed: 200
// conversations whose local groups agree with the service (this device the one member,
// the log head at the local epoch, the own leaf rotated recently), so each pass catches up,
// sweeps and finds nothing to reconcile, migrate or rotate.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/mls/catch_up_all.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/session.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace venlox;

constexpr int kConversations = 200;
const std::string kUser = "u1";
const std::string kDevice = "d1";

struct Setup : bench::BenchSession {
  Setup() : BenchSession("catch-up-all", 4, 2) {
    core::AppState& state = session->state();
    lock = std::make_unique<core::StateLock>(state.paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(dir, kUser, std::vector<std::uint8_t>(32, 7), *lock);
    if (!conn) std::abort();
    state.db()->connection.emplace(std::move(*conn));
    state.db_generation().fetch_add(1);
    run(state.ds().device_id.set(kDevice));
    run(state.ds().signed_in_user.set(core::SignedInSession{kUser}));
    const crypto::Bytes seed(32, 0x41);
    nlohmann::json world{{"accounts",
                          {{{"user_id", kUser},
                            {"identity_version", 1},
                            {"account_id_pub", api::base64_encode(*core::account_id_pub_from_seed(seed))}}}},
                         {"sessions", {{"session-u1", kUser}}},
                         {"conversations", nlohmann::json::array()}};
    auto& db = *state.db()->connection;
    for (int i = 0; i < kConversations; ++i) {
      const std::string id = fmt::format("c{}", i);
      world["conversations"].push_back({{"id", id},
                                        {"kind", i % 4 == 0 ? "dm" : "group"},
                                        {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}},
                                        {"generations", {{{"generation", 0}, {"head", 0}}}}});
      if (!engine::mls::create_mls_group(db, state.ds().signers, id, 0, kUser, kDevice)) std::abort();
      engine::mls::record_self_update(db, id, 0);
    }
    std::optional<std::string> error;
    testbed.on_server_thread([&](testbed::Server& s) { error = testbed::seed_ds_world(s.state().ds, world); });
    if (error) std::abort();
    auto app = session->state_handle();
    if (!run(core::ds_register_device(app, core::SecretText("session-u1"), core::RegisterDeviceRequest{kDevice, "Linux desktop"})))
      std::abort();
    run(state.ds().otp_session.set(core::SecretText("session-u1")));
    run(state.unlocked_keys().set(core::new_unlocked_keys(kUser, seed)));
    auto published = run(engine::ensure_device_cert(app, kUser, kDevice, std::nullopt));
    if (!published || !*published) std::abort();
  }
  // The database closes with the session, before its state lock is let go.
  ~Setup() { session.reset(); }
  std::unique_ptr<core::StateLock> lock;
};

void catch_up_all_settled(benchmark::State& state) {
  Setup s;
  auto app = s.session->state_handle();
  for (auto _ : state) {
    auto counts = s.run(engine::mls::catch_up_all_mls_groups(app, kUser));
    if (!counts || counts->checked != static_cast<std::uint64_t>(kConversations) || counts->reconciled != 0 ||
        counts->migrated != 0 || counts->self_updated != 0) {
      state.SkipWithError("the pass did not find 200 settled conversations");
      break;
    }
  }
}
BENCHMARK(catch_up_all_settled)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
