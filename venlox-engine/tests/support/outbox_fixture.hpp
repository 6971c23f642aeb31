#pragma once
// One account database shared by two sessions standing in for two headless runners on the
// same account: each has its own lease holder id (of the runner's kind, whose live leases
// survive another runner opening the database) and its own connection to the same file. The outbox clock sleeps for a small fraction of
// what is asked, so lease polls and renewals pass quickly; the delays asked for are kept.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/state.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {

// Sleeps one millisecond per `divisor` milliseconds asked for (at least one) and records
// every delay asked for.
struct FastSleep {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::chrono::milliseconds>> asked =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  int divisor = 50;

  void install(core::OutboxClock& clock) const {
    auto self = *this;
    clock.sleep = [self](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      {
        std::lock_guard guard(*self.lock);
        self.asked->push_back(delay);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::max(std::chrono::milliseconds(1), delay / self.divisor));
      boost::system::error_code ignored;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    };
  }
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard guard(*lock);
    return *asked;
  }
};

class OutboxDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("venlox-" + std::string(test->test_suite_name()) + "-" +
                                                     test->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
    process_ = std::make_shared<core::ProcessContext>(runtime_);
    state_ = open_state(dir_);
    lock_ = std::make_unique<core::StateLock>(dir_ / "state.lock");
    attach_database(state());
    core::outbox_slots(state()).set_holder_id("invoke:01AAAAAAAAAAAAAAAAAAAAAAAA");
    sleep_.install(core::outbox_slots(state()).clock());
  }
  void TearDown() override {
    if (second_) second_->db()->connection.reset();
    second_.reset();
    state().db()->connection.reset();
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::shared_ptr<core::AppState> open_state(const std::filesystem::path& dir) {
    auto state = core::AppState::create(core::AppConfig{}, process_, std::make_shared<core::DataPaths>(dir, true));
    engine::set_up_session(*state);
    return state;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  core::AppState& state() { return *state_; }
  std::shared_ptr<core::AppState> handle() { return state_; }

  void attach_database(core::AppState& target) {
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    target.db()->connection.emplace(std::move(*conn));
  }

  // A second "process" on the same database.
  core::AppState& second() {
    if (!second_) {
      second_dir_ = dir_ / "second";
      std::filesystem::create_directories(second_dir_);
      second_ = open_state(second_dir_);
      attach_database(*second_);
      core::outbox_slots(*second_).set_holder_id("invoke:01BBBBBBBBBBBBBBBBBBBBBBBB");
      sleep_.install(core::outbox_slots(*second_).clock());
    }
    return *second_;
  }
  std::shared_ptr<core::AppState> second_handle() {
    second();
    return second_;
  }

  core::db::Connection& db() { return *state().db()->connection; }

  // The checks read through the connection under its lock, as the engine's tasks do: a task
  // still running (an enqueue waiting for its claim, say) uses the same connection meanwhile.
  std::int64_t count(const std::string& sql) {
    auto n = run(locked_integer(state_, sql));
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto t = run(locked_text(state_, sql));
    EXPECT_TRUE(t) << sql;
    return t ? *t : std::nullopt;
  }
  static boost::asio::awaitable<core::CoreResult<std::optional<std::int64_t>>> locked_integer(
      std::shared_ptr<core::AppState> state, std::string sql) {
    auto& db = *state->db();
    auto guard = co_await db.mutex.lock();
    co_return db.connection->query_optional_integer(sql);
  }
  static boost::asio::awaitable<core::CoreResult<std::optional<std::string>>> locked_text(
      std::shared_ptr<core::AppState> state, std::string sql) {
    auto& db = *state->db();
    auto guard = co_await db.mutex.lock();
    co_return db.connection->query_optional_text(sql);
  }

  std::string log_text() {
    std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::size_t log_count(std::string_view needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  std::shared_ptr<core::ProcessContext> process_;
  std::shared_ptr<core::AppState> state_;
  std::unique_ptr<core::StateLock> lock_;
  FastSleep sleep_;
  std::filesystem::path second_dir_;
  std::shared_ptr<core::AppState> second_;
};

}  // namespace venlox::engine::testing
