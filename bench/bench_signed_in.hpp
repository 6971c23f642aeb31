#pragma once
// A bench session (bench_session.hpp) whose user u1 and device d1 are signed in the way
// sign-in leaves them: the account database open, the account known to the testbed with the
// identity of a fixed seed, the device registered under a session, the account key unlocked
// and the device's certificate published, so the certified key signs its requests. A
// benchmark fills the database first if it needs to, then calls sign_in() with the records
// of its world.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/account/device_cert.hpp"

namespace venlox::bench {

struct SignedInBenchSession : BenchSession {
  inline static const std::string kUser = "u1";
  inline static const std::string kDevice = "d1";

  SignedInBenchSession(const std::string& name, unsigned workers, unsigned blocking,
                       const Configure& configure = {})
      : BenchSession(name, workers, blocking, configure) {
    core::AppState& state = session->state();
    lock = std::make_unique<core::StateLock>(state.paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(dir, kUser, std::vector<std::uint8_t>(32, 7), *lock);
    if (!conn) std::abort();
    state.db()->connection.emplace(std::move(*conn));
    state.db_generation().fetch_add(1);
    run(state.ds().device_id.set(kDevice));
    run(state.ds().signed_in_user.set(core::SignedInSession{kUser}));
  }
  // The database closes with the session, before its state lock is let go.
  ~SignedInBenchSession() { session.reset(); }

  core::db::Connection& db() { return *session->state().db()->connection; }

  // Seeds `world` with u1's account and session added, then registers, unlocks and publishes.
  void sign_in(nlohmann::json world = nlohmann::json::object()) {
    core::AppState& state = session->state();
    const crypto::Bytes seed(32, 0x41);
    world["accounts"].push_back({{"user_id", kUser},
                                 {"identity_version", 1},
                                 {"account_id_pub", api::base64_encode(*core::account_id_pub_from_seed(seed))}});
    world["sessions"]["session-u1"] = kUser;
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

  std::unique_ptr<core::StateLock> lock;
};

}  // namespace venlox::bench
