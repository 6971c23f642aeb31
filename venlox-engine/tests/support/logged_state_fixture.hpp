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
  void SetUp() override;
  void TearDown() override;
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  core::AppState& state() { return *state_; }
  // Opens an account database into the state's slot, as a signed-in account has it.
  core::db::Connection& open_database();
  std::string log_text();

  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  std::shared_ptr<core::AppState> state_;
  std::unique_ptr<core::StateLock> lock_;
};

}  // namespace venlox::engine::testing
