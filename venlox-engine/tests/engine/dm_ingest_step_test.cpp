#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/logged_state_fixture.hpp"
#include "venlox/engine/dm_ingest_step.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;

// Builds a record even when the answer is not authorized, so the tests can tell "not authorized"
// apart from "no record".
core::CatchUpResponse dm_answer(bool authorized, std::vector<std::string> members) {
  core::CatchUpResponse answer;
  answer.authorized = authorized;
  answer.kind = "dm";
  core::DmChannelWire dm{.id = "dm1"};
  for (auto& id : members) dm.members.push_back(core::DmMemberWire{.user_id = std::move(id)});
  answer.dm = std::move(dm);
  return answer;
}

// Holds the answers and the recordings as members. The calls read them when they run, so a test
// sets its answers before step() and checks the recordings after it.
class dm_ingest_step_test : public testing::LoggedStateTest {
 protected:
  // Calls that record what they were given; each answer is set by the test.
  DmIngestCalls calls() {
    return DmIngestCalls{
        .catch_up = [this]() -> asio::awaitable<core::CoreResult<core::CatchUpResponse>> { co_return answer_; },
        .check_keys = [this](std::vector<std::string> ids) -> asio::awaitable<core::CoreResult<void>> {
          // One entry per call, so an empty list means the check was not called at all, which
          // differs from a call with no ids.
          checked_.push_back(std::move(ids));
          co_return check_result_;
        },
        .ingest = [this]() -> asio::awaitable<core::CoreResult<void>> {
          ++ingests_;
          co_return ingest_result_;
        }};
  }
  DmIngestResults step() { return run(run_dm_ingest_step(calls(), "dm1", "me")); }

  core::CoreResult<core::CatchUpResponse> answer_ = dm_answer(true, {"me", "bob", "carol"});
  core::CoreResult<void> check_result_;
  core::CoreResult<void> ingest_result_;
  std::vector<std::vector<std::string>> checked_;
  int ingests_ = 0;
};

TEST_F(dm_ingest_step_test, TheOtherMembersAreCheckedNeverTheOwnId) {
  const auto results = step();
  EXPECT_TRUE(results.catch_up);
  EXPECT_TRUE(results.ingest);
  ASSERT_EQ(checked_.size(), 1u);
  // The answer lists me, bob and carol; the own id is dropped and the order of the others kept.
  EXPECT_EQ(checked_[0], (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(ingests_, 1);
}

TEST_F(dm_ingest_step_test, WhatTheAnswerHandsToTheCheck) {
  struct Case {
    const char* name;
    core::CatchUpResponse answer;
    std::vector<std::string> handed;
  };
  core::CatchUpResponse no_record = dm_answer(true, {});
  // Authorized but without a record, which leaves no members to hand over.
  no_record.dm.reset();
  const std::vector<Case> cases = {
      {"authorized", dm_answer(true, {"bob", "me"}), {"bob"}},
      {"not authorized", dm_answer(false, {"bob", "me"}), {}},
      {"no record", no_record, {}},
      {"only me", dm_answer(true, {"me"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dm_members_to_check(c.answer, "me"), c.handed) << c.name;
}

TEST_F(dm_ingest_step_test, AnUnauthorizedAnswerRunsNoCheck) {
  answer_ = dm_answer(false, {"me", "bob"});
  const auto results = step();
  EXPECT_TRUE(results.catch_up);
  // The read itself succeeded, so its result stays good; with no ids to hand over, the check is
  // skipped rather than called with an empty list.
  EXPECT_TRUE(checked_.empty());
  EXPECT_EQ(ingests_, 1);
}

TEST_F(dm_ingest_step_test, AFailingCheckIsLoggedAndTheIngestResultGoesThrough) {
  // Both failures are set at once to show where each goes: the check's into the log, the ingest's
  // into the result.
  check_result_ = std::unexpected(core::CoreError::network("keys unreachable"));
  ingest_result_ = std::unexpected(core::CoreError::message("ingest broke"));
  const auto results = step();
  EXPECT_TRUE(results.catch_up) << "the check's failure is not the branch's";
  ASSERT_FALSE(results.ingest);
  EXPECT_EQ(results.ingest.error().display(), "ingest broke");
  EXPECT_NE(log_text().find("[ingest] batch_check_and_pin_account_keys for dm1: "), std::string::npos) << log_text();
}

TEST_F(dm_ingest_step_test, AFailedReadIsTheFirstResultAndTheIngestStillRuns) {
  answer_ = std::unexpected(core::CoreError::message("catch-up refused"));
  const auto results = step();
  ASSERT_FALSE(results.catch_up);
  EXPECT_EQ(results.catch_up.error().display(), "catch-up refused");
  EXPECT_TRUE(results.ingest);
  EXPECT_EQ(ingests_, 1);
  EXPECT_TRUE(checked_.empty());
  // The check was not reached, so the log must not mention it either.
  EXPECT_EQ(log_text().find("batch_check_and_pin_account_keys"), std::string::npos);
}

// Branches that yield at every step take turns and never overlap, although the runtime
// has two threads.
TEST_F(dm_ingest_step_test, TheBranchesAlternateAndNeverRunAtOnce) {
  // A plain vector without a lock, which holds up only because the branches never run at the same
  // time.
  std::vector<char> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto steps = [&](char name) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      // fetch_add returns the value before the increment, so anything but 0 means the other branch
      // is between its own add and sub.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(name);
      // Widens the window in which a second thread could enter and be noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inside.fetch_sub(1);
      // Queues the rest of this branch behind what is already waiting on its executor, which gives
      // the other branch its turn.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  DmIngestCalls yielding{
      .catch_up = [&]() -> asio::awaitable<core::CoreResult<core::CatchUpResponse>> {
        co_await steps('A');
        // Not authorized, so no key check follows and the order holds only the turns of the two
        // branches.
        co_return dm_answer(false, {});
      },
      .check_keys = [](std::vector<std::string>) -> asio::awaitable<core::CoreResult<void>> { co_return core::CoreResult<void>{}; },
      .ingest = [&]() -> asio::awaitable<core::CoreResult<void>> {
        co_await steps('B');
        co_return core::CoreResult<void>{};
      }};
  run(run_dm_ingest_step(std::move(yielding), "dm1", "me"));
  EXPECT_FALSE(overlapped);
  // Four turns each with the read's branch first: A, B, A, B and so on, eight letters in all.
  EXPECT_EQ(std::string(order.begin(), order.end()), "ABABABAB");
}

}  // namespace
}  // namespace venlox::engine
