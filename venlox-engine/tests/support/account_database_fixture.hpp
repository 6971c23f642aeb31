/*
 * Opens a local database for user u1 under a fixed key and hands tests the open connection in
 * conn_. The folder name joins the process id with the suite and test names, so tests running in
 * parallel do not meet, and leftovers under that name are removed first. The state lock is created
 * before the database, which needs it to open.
 */
#pragma once
// A fixture with one account database, opened in a fresh folder of its own for each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/db/local_database.hpp"

namespace venlox::engine::testing {

class AccountDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("venlox-account-db-" + std::to_string(::getpid()) + "-" +
                                                     test->test_suite_name() + "-" + test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    lock_ = std::make_unique<core::StateLock>(dir_ / "state.lock");
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    conn_.emplace(std::move(*conn));
  }
  void TearDown() override {
    // The connection is closed before its files are removed.
    conn_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::StateLock> lock_;
  std::optional<core::db::Connection> conn_;
};

}  // namespace venlox::engine::testing
