#pragma once
// Stopping a connection's work at a statement the test names, to do something else right
// then: the first statement whose SQL holds `marker` runs `during` on the thread that is
// stepping it, before it starts, and goes on once `during` returns. What `during` does (a
// command through the database slot, a write on another connection) happens at a known point
// of that connection's work, such as inside a long read that has begun, with no guess of how
// long anything takes.
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <sqlite3.h>

#include "condition_wait.hpp"

namespace venlox::testing {

class StatementGate {
 public:
  StatementGate(sqlite3* db, std::string marker, std::function<void()> during)
      : db_(db), marker_(std::move(marker)), during_(std::move(during)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementGate::on_statement, this);
  }
  StatementGate(const StatementGate&) = delete;
  StatementGate& operator=(const StatementGate&) = delete;
  ~StatementGate() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

  // Whether a statement holding the marker came (and `during` ran).
  bool reached() const { return reached_.load(); }

 private:
  static int on_statement(unsigned, void* context, void*, void* text) {
    auto* gate = static_cast<StatementGate*>(context);
    const char* sql = static_cast<const char*>(text);
    if (sql == nullptr || std::string(sql).find(gate->marker_) == std::string::npos) return 0;
    if (gate->reached_.exchange(true)) return 0;
    gate->during_();
    return 0;
  }

  sqlite3* db_;
  std::string marker_;
  std::function<void()> during_;
  std::atomic<bool> reached_{false};
};

// Runs the coroutine `work` as a task of its own on `executor` and waits for it to end, up
// to the limit: whether it ended. A task that does not end in time finishes on its own later.
template <class Executor, class Work>
bool ended_beside(Executor executor, Work work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(executor, std::move(work), [done](std::exception_ptr) { done->set_value(); });
  return ended.wait_for(kConditionLimit) == std::future_status::ready;
}

}  // namespace venlox::testing
