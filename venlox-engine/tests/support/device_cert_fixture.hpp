#pragma once
// A signed-in device of an account at the in-process testbed, with its account database
// open: the account as establishing its identity leaves it, a session of its user, and
// this device registered under that session (with no request-signing key until it
// publishes its certificate). Helpers read what the testbed then holds and saw.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../venlox-core/tests/net/testbed_server.hpp"
#include "key_file_session.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/device_cert_calls.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {

inline constexpr const char* kUser = "u-ada";
inline constexpr const char* kDevice = "01J0DEVICE0000000000000000";
inline constexpr const char* kSession = "session-token-1";
inline const std::string kRefusedRead = "ds_post /v1/read/account-status 401 Unauthorized: ";
inline const crypto::Bytes kAccountSeed(32, 0x61);
inline const crypto::Bytes kStrangerSeed(32, 0x62);


class DeviceCert : public KeyFileSessionTest {
 protected:
  void SetUp() override {
    auto process = std::make_shared<core::ProcessContext>(runtime_);
    core::net::install_server_trust(process->net(), core::net::build_server_verifier(testbed_.pin()));
    core::AppConfig config;
    config.api_url = testbed_.https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    adjust_config(config);
    open_session(config, process);
    lock_ = std::make_unique<core::StateLock>(state().paths().server_data_dir() / "state.lock");
    open_database();
    run(state().ds().device_id.set(std::string(kDevice)));
    run(state().ds().signed_in_user.set(core::SignedInSession{kUser}));

    // The account as establishing its identity leaves it, a session of its user, and this
    // device registered under that session (with no request-signing key yet).
    const nlohmann::json seed = {
        {"accounts",
         {{{"user_id", kUser}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(public_key_of(kAccountSeed))}}}},
        {"sessions", {{kSession, kUser}}}};
    testbed_.on_server_thread([&](testbed::Server& s) { EXPECT_FALSE(testbed::seed_ds_world(s.state().ds, seed)); });
    auto registered = run(core::ds_register_device(handle(), core::SecretText(kSession),
                                                   core::RegisterDeviceRequest{kDevice, "Linux desktop"}));
    ASSERT_TRUE(registered) << registered.error().display();
    answer_probe(R"({"exists":true,"has_identity":true,"identity_version":1})");
  }
  // What a fixture built on this one adds to the session's configuration before it opens.
  virtual void adjust_config(core::AppConfig&) {}
  void open_database() {
    auto conn = core::db::open_local_database(dir_, kUser, std::vector<std::uint8_t>(32, 7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state().db()->connection.emplace(std::move(*conn));
    state().db_generation().fetch_add(1);
  }
  // The account probe's answer, standing in for the route itself (replacing every control).
  void answer_probe(const std::string& body) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.clear();
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::string(core::kAccountProbePath),
                                              .uses_left = std::nullopt,
                                              .status = 200,
                                              .body = body});
    });
  }
  void unlock(const crypto::Bytes& seed) { KeyFileSessionTest::unlock(kUser, seed); }
  // Unlocked under the account key, with its certificate published under the session.
  void certify() {
    run(state().ds().otp_session.set(core::SecretText(kSession)));
    unlock(kAccountSeed);
    auto published = ensure();
    ASSERT_TRUE(published) << published.error().display();
  }
  core::CoreResult<bool> ensure(std::optional<std::uint64_t> generation = std::nullopt) {
    return run(ensure_device_cert(handle(), kUser, kDevice, generation));
  }
  // The signed account-status read: the answer, or the error text.
  std::string signed_status_read() {
    auto status = run(core::ds_read_account_status(handle(), kUser));
    if (!status) return core::core_error_to_string(status.error());
    return status->account ? status->account->user_id : "no account";
  }
  std::optional<std::string> stored_marker() {
    auto guard = run(state().db()->mutex.lock());
    auto value = state().db()->connection->query_optional_text("SELECT value FROM kv WHERE key = ?1",
                                                               {kDeviceCertPublishedKey});
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  DevicePublicKeys device_keys() {
    auto guard = run(state().db()->mutex.lock());
    auto keys = device_signer_public_keys(*state().db()->connection, state().ds().signers, kUser, kDevice);
    EXPECT_TRUE(keys) << keys.error().display();
    return keys ? std::move(*keys) : DevicePublicKeys{};
  }
  std::optional<testbed::DsDevice> testbed_device() {
    std::optional<testbed::DsDevice> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      auto found = s.state().ds.devices.find({kUser, kDevice});
      if (found != s.state().ds.devices.end()) out = found->second;
    });
    return out;
  }
  // The publication requests the testbed saw: (status, whether a session header came).
  std::vector<std::pair<int, bool>> publications() {
    std::vector<std::pair<int, bool>> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        if (entry["path"] != core::kPublishDeviceCertPath) continue;
        out.emplace_back(entry["status"].is_null() ? 0 : entry["status"].get<int>(),
                         entry["headers"].contains("x-venlox-session"));
      }
    });
    return out;
  }
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) n += entry["path"] == path ? 1 : 0;
    });
    return n;
  }

  core::net::testing::TestbedServer testbed_;
  std::unique_ptr<core::StateLock> lock_;
};

}  // namespace venlox::engine::testing
