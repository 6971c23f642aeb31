#pragma once
// A device of user u1 (device d1) signed in against the in-process testbed the way sign-in
// leaves it: the account's identity established, the device registered under a session,
// the account key unlocked, the account database open and the device's certificate
// published, so the certified key signs its requests. Its diagnostics log is in logs/.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../../venlox-core/tests/net/testbed_server.hpp"
#include "key_file_session.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/account/device_cert.hpp"

namespace venlox::engine::testing {

inline const std::string kMlsUser = "u1";
inline const std::string kMlsDevice = "d1";
inline const crypto::Bytes kMlsAccountSeed(32, 0x41);

// A process context on `runtime` that trusts the testbed of `pin`, and the configuration
// that points a session at it.
inline std::shared_ptr<core::ProcessContext> testbed_process(core::Runtime& runtime,
                                                             const core::net::CertificatePin& pin) {
  auto process = std::make_shared<core::ProcessContext>(runtime);
  core::net::install_server_trust(process->net(), core::net::build_server_verifier(pin));
  return process;
}
inline core::AppConfig testbed_config(const std::string& api_url) {
  core::AppConfig config;
  config.api_url = api_url;
  config.client_version = "1.19.29";
  config.client_platform = 5;
  return config;
}
// The session a crash test's second process opens on the same data directory, on a runtime
// of its own; null when it does not open.
inline std::shared_ptr<Session> open_child_session(core::Runtime& runtime, const std::filesystem::path& dir,
                                                   const std::string& api_url, const core::net::CertificatePin& pin) {
  return Session::open(testbed_config(api_url), testbed_process(runtime, pin), dir);
}

class MlsTestbedTest : public KeyFileSessionTest {
 protected:
  void SetUp() override {
    open_session(testbed_config(testbed_.https_url("")), testbed_process(runtime_, testbed_.pin()));
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
    lock_ = std::make_unique<core::StateLock>(state().paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state().db()->connection.emplace(std::move(*conn));
    state().db_generation().fetch_add(1);
    run(state().ds().device_id.set(kMlsDevice));
    run(state().ds().signed_in_user.set(core::SignedInSession{kMlsUser}));

    seed({{"accounts",
           {{{"user_id", kMlsUser},
             {"identity_version", 1},
             {"account_id_pub", api::base64_encode(public_key_of(kMlsAccountSeed))}}}},
          {"sessions", {{"session-u1", kMlsUser}}}});
    auto registered = run(core::ds_register_device(handle(), core::SecretText("session-u1"),
                                                   core::RegisterDeviceRequest{kMlsDevice, "Linux desktop"}));
    ASSERT_TRUE(registered) << registered.error().display();
    run(state().ds().otp_session.set(core::SecretText("session-u1")));
    unlock(kMlsUser, kMlsAccountSeed);
    auto published = run(ensure_device_cert(handle(), kMlsUser, kMlsDevice, std::nullopt));
    ASSERT_TRUE(published && *published) << (published ? "nothing published" : published.error().display());
  }

  void seed(const nlohmann::json& world) {
    std::optional<std::string> error;
    testbed_.on_server_thread([&](testbed::Server& s) { error = testbed::seed_ds_world(s.state().ds, world); });
    ASSERT_FALSE(error) << *error;
  }
  template <class Fn>
  void on_world(Fn fn) {
    testbed_.on_server_thread([&](testbed::Server& s) { fn(s.state().ds); });
  }
  // The next answer of `path`, whatever the route would say.
  void answer_once(std::string_view path, unsigned status, std::string body) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::string(path),
                                              .uses_left = 1,
                                              .status = status,
                                              .body = std::move(body)});
    });
  }
  // The bodies the testbed received at `path`, oldest first.
  std::vector<std::string> bodies_sent_to(std::string_view path) {
    std::vector<std::string> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        if (entry["path"] == path) out.push_back(entry["body"].get<std::string>());
      }
    });
    return out;
  }

  core::net::testing::TestbedServer testbed_;
  std::unique_ptr<core::StateLock> lock_;
};

}  // namespace venlox::engine::testing
