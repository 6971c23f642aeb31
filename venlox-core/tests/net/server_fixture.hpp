#pragma once
// An in-process testbed, a scratch data directory, a process context and account sessions
// over it, for the server-choice, identity, policy and offline-directory tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../db_test_support.hpp"
#include "testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core::testing {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    log_ = std::make_unique<dbtest::LogCapture>("server-" + name);
    data_ = dbtest::scratch("server-data-" + name);
    ::setenv("VENLOX_DATA_DIR", data_.c_str(), 1);
    process_ = std::make_shared<ProcessContext>(runtime_);
    paths_ = std::make_shared<DataPaths>(DataPaths::from_environment());
  }
  void TearDown() override { ::unsetenv("VENLOX_DATA_DIR"); }

  std::shared_ptr<AppState> make_state(AppConfig config = {}) {
    config.client_version = "1.19.29";
    config.client_platform = 5;
    return AppState::create(std::move(config), process_, paths_);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  // POST to a /_test/ control of the testbed (plain HTTP port).
  void control(const std::string& route, const nlohmann::json& body) {
    net::HttpRequest request{.method = "POST", .url = http_url(route)};
    const std::string text = body.dump();
    request.body = crypto::Bytes(text.begin(), text.end());
    const auto answer = plain_.perform(request);
    ASSERT_TRUE(answer && answer->status == 200) << route;
  }

  std::string origin() { return "https://127.0.0.1:" + std::to_string(tb_.server().https_port()); }
  std::string http_url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(tb_.server().http_port()) + std::string(path);
  }
  std::string pin_hex() { return api::hex_encode(tb_.pin()); }
  std::string identity_key_text() { return api::base64_encode(tb_.server().state().deployment.identity.public_key); }

  // Requests the testbed logged for a path since the log was last cleared.
  std::size_t logged(std::string_view path) {
    std::size_t count = 0;
    tb_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) count += entry["path"] == path ? 1 : 0;
    });
    return count;
  }
  void clear_log() {
    tb_.on_server_thread([](testbed::Server& s) { s.state().request_log.clear(); });
  }

  std::unique_ptr<dbtest::LogCapture> log_;
  std::filesystem::path data_;
  net::testing::TestbedServer tb_;
  Runtime runtime_{2, 2};
  net::HttpClient plain_;
  // Made per test, and gone before the runtime.
  std::shared_ptr<ProcessContext> process_;
  std::shared_ptr<DataPaths> paths_;
};

}  // namespace venlox::core::testing
