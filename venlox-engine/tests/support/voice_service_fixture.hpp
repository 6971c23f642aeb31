/*
 * Builds a working client over a local HTTPS testbed: SetUp opens the log, the process context,
 * the session, the state lock and the database in that order, then loads the device's signing key
 * and seeds its public half on the server. Client coroutines go through run, which blocks the test
 * thread, while the server's state is reached through on_server_thread. A test queues a control
 * first, starts its client call, and then waits, reads the log or checks the result.
 */
#pragma once
// An account session against the in-process testbed, signed in with one device, for the
// voice steps that talk to the delivery service (the token request above all).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../../../venlox-core/tests/net/testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::voice::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class VoiceServiceTest : public ::testing::Test {
 protected:
  // What a suite adds to the deployment's configuration.
  virtual void configure(core::AppConfig&) {}
  void SetUp() override {
    // The process id keeps parallel test programs apart. Tests within one program share the path,
    // so whatever an earlier test left there is cleared first.
    root_ = fs::temp_directory_path() / ("venlox-voice-service-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
    ASSERT_TRUE(core::open_diagnostics_log(root_ / "logs"));
    process_ = std::make_shared<core::ProcessContext>(runtime_);
    core::net::install_server_trust(process_->net(), core::net::build_server_verifier(testbed_.pin()));
    core::AppConfig config;
    config.api_url = testbed_.https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    // Runs after the defaults are set, so a suite can override them, and before the session opens
    // with the result.
    configure(config);
    session_ = Session::open(config, process_, root_);
    core::AppState& state = session_->state();
    lock_ = std::make_unique<core::StateLock>(state.paths().server_data_dir() / "state.lock");
    // Opening takes the held lock by reference, so lock_ has to exist first.
    auto conn = core::db::open_local_database(root_, kUser, std::vector<std::uint8_t>(32, 7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state.db()->connection.emplace(std::move(*conn));
    run(state.ds().device_id.set("d-laptop"));
    run(state.ds().signed_in_user.set(core::SignedInSession{kUser}));
    // Needs the open connection. The public key seeded below comes from this same pair, so the
    // server knows the key this device signs with.
    auto pair = core::load_device_signer(*state.db()->connection, state.ds().signers, kUser, "d-laptop",
                                         grovekit::SignatureScheme::MLDSA44);
    ASSERT_TRUE(pair) << pair.error().display();
    const crypto::Bytes key(pair->public_key().begin(), pair->public_key().end());
    const nlohmann::json seed = {
        {"devices", {{{"user_id", kUser}, {"device_id", "d-laptop"}, {"public_key", api::base64_encode(key)}, {"name", "l"}}}}};
    testbed_.on_server_thread([&](testbed::Server& s) { EXPECT_FALSE(testbed::seed_ds_world(s.state().ds, seed)); });
  }
  void TearDown() override {
    // The session goes before its process context and while lock_ is still held; the directory
    // goes last.
    session_.reset();
    process_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks until the coroutine ends and rethrows what it threw, so call it from the test thread
    // and not from a coroutine on this runtime.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  void control(testbed::ControlKind kind, const nlohmann::json& body) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      auto parsed = testbed::parse_control(kind, body);
      // A failed ASSERT leaves the lambda alone: the control is not added, but the test carries
      // on.
      ASSERT_TRUE(parsed) << parsed.error();
      s.state().controls.add(std::move(*parsed));
    });
  }
  // The lines of the diagnostics log that carry `tag`, from the tag on.
  std::vector<std::string> log_lines_with(const std::string& tag) {
    std::ifstream in(root_ / "logs" / "venlox.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find(tag); at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
  }
  std::shared_ptr<core::AppState> state() { return session_->state_handle(); }
  // Waits until the testbed holds the join's token request (it took the delay for it).
  void wait_for_token_request() {
    // 2000 polls 5 ms apart give the request at least 10 s. Queue the delay before starting the
    // join, or there is nothing to wait for. FAIL returns from this helper, not from the calling
    // test.
    for (int i = 0; i < 2000; ++i) {
      bool waiting = true;
      testbed_.on_server_thread([&](testbed::Server& s) { waiting = s.state().controls.pending(testbed::ControlKind::delay); });
      if (!waiting) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the join never asked for a token";
  }

  static constexpr const char* kUser = "u-ann";
  // Declared first and so destroyed last, after the objects below that work with it.
  core::Runtime runtime_{2, 2};
  core::net::testing::TestbedServer testbed_;
  std::shared_ptr<core::ProcessContext> process_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<core::StateLock> lock_;
  fs::path root_;
};

}  // namespace venlox::engine::voice::testing
