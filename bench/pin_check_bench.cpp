// One PIN check at the costs PIN setup writes (Argon2id, 64 MiB, 3 passes, one lane) on
// the machine-bound key file keystore: the attempt counted, the key derived on the
// blocking pool, the verifier opened, the counter reset, both keys unwrapped. Storing the
// PIN once stays outside the timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/engine/pin/pin_check.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/session.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace pin_check_bench {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string kUser = "u-bench";

void BM_PinCheckAtSetupCosts(benchmark::State& bench) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the key file, never a desktop keyring
  ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "0123456789abcdef0123456789abcdef", 1);
  const fs::path dir = fs::temp_directory_path() / ("venlox-pin-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  venlox::core::Runtime runtime(2, 2);
  auto session = venlox::engine::Session::open(venlox::core::AppConfig{},
                                               std::make_shared<venlox::core::ProcessContext>(runtime), dir);
  auto& state = session->state();
  venlox::core::KeystoreUserEntries entries(state.keystore());
  auto run = [&](auto task) { return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get(); };
  venlox::core::UnlockedKeys keys{kUser, venlox::crypto::SecretBytes(venlox::crypto::Bytes(32, 1)),
                                  venlox::crypto::SecretBytes(venlox::crypto::Bytes(32, 2))};
  auto stored = run(venlox::engine::store_pin_protected_keys(entries, runtime.blocking_pool(), keys,
                                                            venlox::core::SecretText("1234"), venlox::core::kPinSetupCosts));
  if (!stored) {
    bench.SkipWithError(stored.error().display().c_str());
    return;
  }
  for (auto _ : bench) {
    auto opened = run(venlox::engine::unlock_keys_with_pin(venlox::engine::pin_check_context(state, entries), kUser,
                                                           venlox::core::SecretText("1234")));
    if (!opened) {
      bench.SkipWithError(opened.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->db_key.data());
  }
  session.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_PinCheckAtSetupCosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace pin_check_bench
