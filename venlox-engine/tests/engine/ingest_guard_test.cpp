// The ingest guard's rules shown with a pass that the test holds and releases: one pass
// of a conversation at a time, requests satisfied by a later pass merged, re-entry on the
// same task, the welcome retry and a failed pass that merges nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "../support/key_file_session.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/ingest_run.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;

// The pass, the welcome poll and the sweep are hooks here, so a test decides what a pass answers
// and, with held_hooks(), when it may end. A held pass takes the next slot of releases_ and
// suspends until the test thread finishes that slot, which lets the test make further requests
// while a pass is known to be running. The coroutines run on the runtime's executor while the test
// thread waits on their futures, so what both sides count is atomic. Fill releases_ before the
// first request that uses it.
class IngestGuardTest : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override { open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_)); }

  // A pass that waits for the release of its turn (in start order) and counts its runs.
  IngestRunHooks held_hooks() {
    IngestRunHooks hooks;
    hooks.pass = [this](std::shared_ptr<core::AppState>, PassRequest request) -> asio::awaitable<PassResult> {
      const int index = started_.fetch_add(1);
      // A pass beyond the slots provided makes at() throw instead of waiting on nothing. The
      // shared_ptr copy keeps the slot alive while the coroutine is suspended on it.
      auto release = releases_.at(index);
      auto wait_call = release->wait();
      co_await std::move(wait_call);
      ran_.fetch_add(1);
      co_return IngestOutcome{request.covered_start, std::nullopt};
    };
    // The poll and the sweep finish at once and change nothing, so a test sees the guard's
    // handling of the pass alone unless it replaces a hook.
    hooks.welcome_poll = [](std::shared_ptr<core::AppState>, std::string, bool) -> asio::awaitable<void> { co_return; };
    hooks.sweep = [](std::shared_ptr<core::AppState>, std::string, std::string) -> asio::awaitable<core::CoreResult<bool>> {
      co_return false;
    };
    return hooks;
  }
  // Returns at once with a future, so several requests can be in flight together. The conversation
  // and user are fixed, so these requests compete for the same guard.
  std::future<core::CoreResult<std::optional<IngestOutcome>>> request(IngestRunHooks hooks) {
    return asio::co_spawn(runtime_.executor(), guarded_ingest_run(handle(), "c1", "u1", IngestContext{}, hooks),
                          asio::use_future);
  }
  // Polls for about five seconds (500 times 10 ms) and then asserts. A fatal assertion in a helper
  // returns from the helper only, so the calling test continues after it.
  void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done());
  }

  std::vector<std::shared_ptr<core::MlsCatchUpPass>> releases_;
  // Counts passes entered, while ran_ counts those let go; a pass still held is in the first count
  // but not in the second.
  std::atomic<int> started_{0};
  std::atomic<int> ran_{0};
};

TEST_F(IngestGuardTest, RequestsMadeDuringAPassShareOneMorePass) {
  for (int i = 0; i < 3; ++i) releases_.push_back(std::make_shared<core::MlsCatchUpPass>(state().executor()));
  auto first = request(held_hooks());
  wait_until([&] { return started_.load() == 1; });
  auto second = request(held_hooks());
  auto third = request(held_hooks());
  // Gives the second and third request time to reach the guard while the first pass is still held.
  // Both must be waiting before the next pass starts, since a pass covers only requests made
  // before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started_.load(), 1) << "one pass of a conversation at a time";
  releases_[0]->finish();
  wait_until([&] { return started_.load() == 2; });
  releases_[1]->finish();
  auto a = first.get();
  auto b = second.get();
  auto c = third.get();
  // A merged request is a success with an empty optional, so the three outer results hold while
  // only two carry an outcome. Which of b and c is the empty one depends on which waiter went
  // first.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ran_.load(), 2);
  // The first waiter ran its own pass; the other was satisfied by it and merged.
  EXPECT_EQ(static_cast<int>(a->has_value()) + static_cast<int>(b->has_value()) + static_cast<int>(c->has_value()), 2);
}

// If the guard queued the nested request, the outer pass would wait for the inner one and the
// inner one for the outer. The nested call hands on request.context, unlike a fresh request, which
// starts from an empty IngestContext.
TEST_F(IngestGuardTest, APassAskingForItsOwnConversationRunsDirectly) {
  IngestRunHooks hooks = held_hooks();
  std::atomic<int> nested{0};
  hooks.pass = [&](std::shared_ptr<core::AppState> state, PassRequest request) -> asio::awaitable<PassResult> {
    // The first entry reads 0 and nests; the inner hook adds the second count, which gives the 2
    // expected at the end.
    if (nested.fetch_add(1) == 0) {
      IngestRunHooks inner = held_hooks();
      inner.pass = [&](std::shared_ptr<core::AppState>, PassRequest r) -> asio::awaitable<PassResult> {
        nested.fetch_add(1);
        co_return IngestOutcome{r.covered_start, std::nullopt};
      };
      auto again_call = guarded_ingest_run(state, "c1", "u1", request.context, inner);
      auto again = co_await std::move(again_call);
      EXPECT_TRUE(again && again->has_value());
    }
    co_return IngestOutcome{request.covered_start, std::nullopt};
  };
  auto done = request(hooks);
  // A bounded wait turns a deadlock into a failure after ten seconds instead of a test run that
  // hangs.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no deadlock";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(nested.load(), 2);
}

TEST_F(IngestGuardTest, DevicePendingTwiceRunsTheWelcomePollAndEndsWithoutResult) {
  std::filesystem::create_directories(dir_ / "logs");
  ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
  IngestRunHooks hooks = held_hooks();
  std::atomic<int> passes{0};
  std::atomic<int> forced_polls{0};
  std::atomic<int> owed_polls{0};
  hooks.pass = [&](std::shared_ptr<core::AppState>, PassRequest request) -> asio::awaitable<PassResult> {
    passes.fetch_add(1);
    // Holds for both passes, so it is not a withdrawn permission that stops the guard after the
    // second one.
    EXPECT_TRUE(request.welcome_retry_allowed);
    co_return DevicePending{};
  };
  hooks.welcome_poll = [&](std::shared_ptr<core::AppState>, std::string, bool force) -> asio::awaitable<void> {
    (force ? forced_polls : owed_polls).fetch_add(1);
    co_return;
  };
  auto result = request(hooks).get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(forced_polls.load(), 1);
  EXPECT_EQ(owed_polls.load(), 1);
  // Success with nothing ingested says why, once.
  std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line =
      "[ingest] c1: the delivery service still asks this device to take a welcome or replenish key packages";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

TEST_F(IngestGuardTest, ARunInsideAPollOrCatchUpPassLeavesTheOwedPollToIt) {
  struct Case {
    const char* name;
    IngestContext context;
    bool retry_allowed;
    int owed_polls;
  };
  const Case cases[] = {
      {"plain task", IngestContext{}, true, 1},
      {"deferred", IngestContext{.welcome_poll_deferred = true}, false, 0},
      {"inside a catch-up pass",
       IngestContext{.welcome_poll_deferred = true, .catch_up = CatchUpMarker{.inside_pass = true}}, false, 0},
  };
  for (const auto& c : cases) {
    IngestRunHooks hooks = held_hooks();
    std::atomic<int> polls{0};
    // Starts as the opposite of the expected value, so a pass that never ran cannot satisfy the
    // check below.
    std::atomic<bool> retry_allowed{!c.retry_allowed};
    hooks.pass = [&](std::shared_ptr<core::AppState>, PassRequest request) -> asio::awaitable<PassResult> {
      retry_allowed = request.welcome_retry_allowed;
      co_return IngestOutcome{request.covered_start, std::nullopt};
    };
    hooks.welcome_poll = [&](std::shared_ptr<core::AppState>, std::string, bool) -> asio::awaitable<void> {
      polls.fetch_add(1);
      co_return;
    };
    // Spawned directly because request() always passes an empty context, and the context is what
    // varies here.
    auto result =
        asio::co_spawn(runtime_.executor(), guarded_ingest_run(handle(), "c1", "u1", c.context, hooks), asio::use_future)
            .get();
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ(retry_allowed.load(), c.retry_allowed) << c.name;
    EXPECT_EQ(polls.load(), c.owed_polls) << c.name;
  }
}

// The second request is made only after the first has ended in an error. Were the failed pass
// recorded as covering the conversation, that request could come back empty without a pass, and
// the count would stay at 1.
TEST_F(IngestGuardTest, AFailedPassMergesNothing) {
  IngestRunHooks hooks = held_hooks();
  std::atomic<int> passes{0};
  hooks.pass = [&](std::shared_ptr<core::AppState>, PassRequest request) -> asio::awaitable<PassResult> {
    if (passes.fetch_add(1) == 0) co_return std::unexpected(core::CoreError::message("delivery service down"));
    co_return IngestOutcome{request.covered_start, std::nullopt};
  };
  auto failed = request(hooks).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "delivery service down");
  auto next = request(hooks).get();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->has_value()) << "the next request ran a pass of its own";
  EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace venlox::engine
