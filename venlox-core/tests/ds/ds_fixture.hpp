#pragma once
// A signed-in device talking to the in-process testbed: one runtime, one process context
// and one testbed for the whole test program (the request transport lives in the context),
// and per test a fresh account session with an open account database, a device id and a
// signed-in user whose request-signing key the testbed knows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../net/testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/server/identity.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core::dstest {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline const std::string kUser = "u-alice";
inline const std::string kDevice = "d-laptop";

class DsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (runtime_) return;
    root_ = fs::temp_directory_path() / ("venlox-ds-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    runtime_ = new Runtime(2, 2);
    process_ = new std::shared_ptr<ProcessContext>(std::make_shared<ProcessContext>(*runtime_));
    testbed_ = new net::testing::TestbedServer();
    net::install_server_trust(process().net(), net::build_server_verifier(testbed_->pin()));
  }

  void SetUp() override {
    testbed_->on_server_thread([](testbed::Server& s) {
      s.state().ds = testbed::DsWorld{};
      s.state().controls.clear();
    });
    process().server().identity_state.store(kIdentityUnchecked);
    // Set for each test: the test main puts the program's own scratch folder back after every
    // test, and another suite of the same program may have moved it.
    ::setenv("VENLOX_DATA_DIR", (root_ / "data").c_str(), 1);
    AppConfig config;
    config.api_url = testbed_->https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    state = AppState::create(config, *process_, std::make_shared<DataPaths>(DataPaths::from_environment()));
    // The tests share one data folder; a revoked device one of them recorded there is its own.
    fs::remove(state->paths().server_data_dir() / kRevokedDeviceFile);

    db_dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(db_dir_);
    fs::create_directories(db_dir_);
    lock_ = std::make_unique<StateLock>(db_dir_ / "state.lock");
    auto conn = db::open_local_database(db_dir_, kUser, std::vector<std::uint8_t>(32, 7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state->db()->connection.emplace(std::move(*conn));
    set_device(kDevice);
    run(state->ds().signed_in_user.set(SignedInSession{kUser}));
    ASSERT_TRUE(save_accounts_index(state->paths(), AccountsIndex{.accounts = {}, .last_active_user = kUser}));
    register_device(kUser, kDevice);
  }

  void TearDown() override { process().server().identity_state.store(kIdentityUnchecked); }

  static ProcessContext& process() { return **process_; }

  template <class T>
  static T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future).get();
  }

  // A second session of this account in the same process, with another configuration and
  // no database: it signs from its cache, filled with this device's key.
  std::shared_ptr<AppState> same_account_with(const AppConfig& config) {
    auto other = AppState::create(config, *process_, std::make_shared<DataPaths>(state->paths()));
    auto pair = load_device_signer(*state->db()->connection, state->ds().signers, kUser, kDevice,
                                   grovekit::SignatureScheme::MLDSA44);
    EXPECT_TRUE(pair && cache_device_signer(other->ds().signers, kUser, kDevice, *pair));
    return other;
  }

  void set_device(std::optional<std::string> device) { run(state->ds().device_id.set(std::move(device))); }

  // The device's request-signing key from the account database, made known to the testbed.
  void register_device(const std::string& user, const std::string& device) {
    auto pair = load_device_signer(*state->db()->connection, state->ds().signers, user, device,
                                   grovekit::SignatureScheme::MLDSA44);
    ASSERT_TRUE(pair) << pair.error().display();
    seed({{"devices", {{{"user_id", user}, {"device_id", device}, {"public_key", api::base64_encode(pair->public_key())}, {"name", "Laptop"}}}}});
  }

  void seed(const nlohmann::json& world) {
    std::optional<std::string> error;
    testbed_->on_server_thread([&](testbed::Server& s) { error = testbed::seed_ds_world(s.state().ds, world); });
    ASSERT_FALSE(error) << *error;
  }

  template <class Fn>
  void on_world(Fn fn) {
    testbed_->on_server_thread([&](testbed::Server& s) { fn(s.state().ds); });
  }

  // The logged requests to a path, oldest first.
  nlohmann::json logged(std::string_view path) {
    nlohmann::json out = nlohmann::json::array();
    testbed_->on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        if (entry["path"] == path) out.push_back(nlohmann::json::parse(entry.dump()));
      }
    });
    return out;
  }

  void clear_log() {
    testbed_->on_server_thread([](testbed::Server& s) { s.state().request_log.clear(); });
  }

  void control(std::string_view kind, const nlohmann::json& body) {
    testbed_->on_server_thread([&](testbed::Server& s) {
      auto parsed = testbed::parse_control(kind_of(kind), body);
      ASSERT_TRUE(parsed) << parsed.error();
      s.state().controls.add(std::move(*parsed));
    });
  }

  // Whether a control of `kind` is still waiting for its request.
  bool pending_control(testbed::ControlKind kind) {
    bool pending = false;
    testbed_->on_server_thread([&](testbed::Server& s) { pending = s.state().controls.pending(kind); });
    return pending;
  }

  static testbed::ControlKind kind_of(std::string_view kind) {
    if (kind == "override") return testbed::ControlKind::override_answer;
    if (kind == "drop") return testbed::ControlKind::drop;
    if (kind == "delay") return testbed::ControlKind::delay;
    if (kind == "too_early") return testbed::ControlKind::too_early;
    return testbed::ControlKind::store_then_fail;
  }

  static std::string body_text(net::HttpResponse& response) {
    auto bytes = run(net::read_body(*response.body));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
  }

  std::shared_ptr<AppState> state;
  friend class DsEnvironment;
  static inline Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<ProcessContext>* process_ = nullptr;
  static inline net::testing::TestbedServer* testbed_ = nullptr;
  static inline fs::path root_;

 private:
  fs::path db_dir_;
  std::unique_ptr<StateLock> lock_;
};

// Stops the shared testbed and runtime once every test has run.
class DsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete DsFixture::testbed_;
    DsFixture::testbed_ = nullptr;
    delete DsFixture::process_;
    DsFixture::process_ = nullptr;
    delete DsFixture::runtime_;
    DsFixture::runtime_ = nullptr;
    std::error_code ignored;
    fs::remove_all(DsFixture::root_, ignored);
  }
};
inline ::testing::Environment* const kDsEnvironment = ::testing::AddGlobalTestEnvironment(new DsEnvironment);

}  // namespace venlox::core::dstest
