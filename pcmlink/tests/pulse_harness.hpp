#pragma once
// What the PulseAudio tests share: a private server per test suite, environments that name it,
// and waiting for a condition with a generous limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pcmlink/pulse/client.hpp"
#include "condition_wait.hpp"
#include "pulse_server.hpp"

namespace pcmlink::testing {

// Long enough for a loaded machine; a condition that holds is seen at once.
using venlox::testing::kConditionLimit;

inline bool eventually(const std::function<bool()>& condition) {
  return venlox::testing::wait_until(condition, kConditionLimit);
}

inline PulseEnvironment environment_of(std::map<std::string, std::string> variables) {
  PulseEnvironment env;
  env.variable = [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  env.account_home = [] { return std::optional<std::string>{}; };
  env.process_id = static_cast<std::uint32_t>(::getpid());
  return env;
}

// A suite whose tests share one private server, started once; each test gets a connection.
class PulseServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!venlox::testing::PulseServer::installed()) return;
    auto started = venlox::testing::PulseServer::start(
        ::testing::UnitTest::GetInstance()->current_test_suite()->name());
    if (!started) {
      start_error_ = started.error();
      return;
    }
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A machine without the server cannot run these tests: that is a failure, not a pass.
    ASSERT_TRUE(venlox::testing::PulseServer::installed())
        << "pulseaudio is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(server_) << start_error_;
    auto connected = pulse_connect(environment_of(server_->client_environment()));
    ASSERT_TRUE(connected.has_value()) << pulse_client_error_text(connected.error()) << "\n" << server_->condition();
    client_.emplace(*connected);
  }

  static venlox::testing::PulseServer& server() { return *server_; }
  const PulseClient& client() const { return *client_; }

  inline static std::unique_ptr<venlox::testing::PulseServer> server_;
  inline static std::string start_error_;
  std::optional<PulseClient> client_;
};

}  // namespace pcmlink::testing
