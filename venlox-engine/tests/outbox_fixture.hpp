#pragma once
// One account database shared by two sessions standing in for two processes on the same
// account (the window and the headless runner): each has its own lease holder id and its
// own connection to the same database file. The outbox clock sleeps for a small fraction of
// what is asked, so lease polls and renewals pass quickly; the delays asked for are kept.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "key_file_session.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/state_lock.hpp"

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

class OutboxDatabaseTest : public KeyFileSessionTest {
 protected:
  void SetUp() override {
    process_ = std::make_shared<core::ProcessContext>(runtime_);
    open_session(core::AppConfig{}, process_);
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
    lock_ = std::make_unique<core::StateLock>(dir_ / "state.lock");
    attach_database(state());
    core::outbox_slots(state()).set_holder_id("app:01AAAAAAAAAAAAAAAAAAAAAAAA");
    sleep_.install(core::outbox_slots(state()).clock());
  }
  void TearDown() override {
    if (second_) second_->state().db()->connection.reset();
    second_.reset();
    state().db()->connection.reset();
    KeyFileSessionTest::TearDown();
  }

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
      second_ = Session::open(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_), second_dir_);
      attach_database(second_->state());
      core::outbox_slots(second_->state()).set_holder_id("app:01BBBBBBBBBBBBBBBBBBBBBBBB");
      sleep_.install(core::outbox_slots(second_->state()).clock());
    }
    return second_->state();
  }
  std::shared_ptr<core::AppState> second_handle() {
    second();
    return second_->state_handle();
  }

  core::db::Connection& db() { return *state().db()->connection; }

  std::int64_t count(const std::string& sql) {
    auto n = db().query_optional_integer(sql);
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto t = db().query_optional_text(sql);
    EXPECT_TRUE(t) << sql;
    return t ? *t : std::nullopt;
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

  std::shared_ptr<core::ProcessContext> process_;
  std::unique_ptr<core::StateLock> lock_;
  FastSleep sleep_;
  std::filesystem::path second_dir_;
  std::shared_ptr<Session> second_;
};

}  // namespace venlox::engine::testing
