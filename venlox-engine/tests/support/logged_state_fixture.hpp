#pragma once
// A fixture for engine code that needs an account state but no session: a fresh data
// directory per test, the diagnostics log written into it (tests read back what was logged),
// and the way to run coroutines to their end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {

class LoggedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("venlox-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
    state_ = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                    std::make_shared<core::DataPaths>(dir_, true));
    set_up_session(*state_);
  }
  void TearDown() override {
    if (state_) state_->db()->connection.reset();
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  core::AppState& state() { return *state_; }
  // Opens an account database into the state's slot, as a signed-in account has it.
  core::db::Connection& open_database() {
    lock_ = std::make_unique<core::StateLock>(dir_ / "state.lock");
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 5), *lock_);
    EXPECT_TRUE(conn) << conn.error().display();
    state_->db()->connection.emplace(std::move(*conn));
    return *state_->db()->connection;
  }
  std::string log_text() {
    std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  std::shared_ptr<core::AppState> state_;
  std::unique_ptr<core::StateLock> lock_;
};

}  // namespace venlox::engine::testing
