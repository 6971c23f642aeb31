// Membership sweeps over a stand-in sweep: notices for a conversation whose sweep runs fold
// into one more run (a leave run when any was a leave), other conversations are not held up,
// and conversations without a local group are never swept.
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/realtime/membership_sweep.hpp"
#include "venlox/engine/realtime/notifier.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Swept {
  std::string conversation;
  bool leave;
  friend bool operator==(const Swept&, const Swept&) = default;
};

class realtime_sweep_coalescing : public testing::LoggedStateTest {
 protected:
  // The first run of `held` waits for the release; every run is recorded when it starts.
  SweepRun runner() {
    return [this](std::string conversation, bool leave) -> asio::awaitable<void> {
      bool wait = false;
      {
        const std::lock_guard guard(lock_);
        runs_.push_back({conversation, leave});
        wait = conversation == held_ && !held_once_;
        held_once_ = held_once_ || wait;
      }
      if (wait) {
        auto wait_call = release_->wait_for(10s);
        co_await std::move(wait_call);
      }
    };
  }
  LocalGroupCheck groups() {
    return [this](std::string conversation) -> asio::awaitable<bool> {
      const std::lock_guard guard(lock_);
      checks_.push_back(conversation);
      co_return conversation != "no-group";
    };
  }
  void notice(std::string conversation, bool leave) {
    run(run_coalesced_sweeps(queue_, std::move(conversation), leave, groups(), runner()));
  }
  std::vector<Swept> runs() {
    const std::lock_guard guard(lock_);
    return runs_;
  }

  SweepQueue queue_;
  std::shared_ptr<Notifier> release_ = std::make_shared<Notifier>();
  std::string held_ = "c1";
  bool held_once_ = false;
  std::mutex lock_;
  std::vector<Swept> runs_;
  std::vector<std::string> checks_;
};

TEST_F(realtime_sweep_coalescing, NoticesDuringASweepFoldIntoOneMoreRun) {
  auto first = asio::co_spawn(runtime_.executor(), run_coalesced_sweeps(queue_, "c1", false, groups(), runner()),
                              asio::use_future);
  for (int spins = 0; release_->waiters() == 0 && spins < 5000; ++spins) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(release_->waiters(), 1U);
  // These return at once: folded into the running sweep.
  notice("c1", false);
  notice("c1", true);
  notice("c1", false);
  // Another conversation is swept meanwhile, on its own.
  notice("c2", false);
  EXPECT_EQ(runs(), (std::vector<Swept>{{"c1", false}, {"c2", false}}));
  release_->notify_all();
  first.get();
  EXPECT_EQ(runs(), (std::vector<Swept>{{"c1", false}, {"c2", false}, {"c1", true}}))
      << "three notices, one more run, a leave run";
  // The turn is over: the next notice runs again.
  notice("c1", false);
  EXPECT_EQ(runs().back(), (Swept{"c1", false}));
  EXPECT_EQ(runs().size(), 4U);
}

TEST_F(realtime_sweep_coalescing, FoldedJoinsStayJoinRuns) {
  auto first = asio::co_spawn(runtime_.executor(), run_coalesced_sweeps(queue_, "c1", true, groups(), runner()),
                              asio::use_future);
  for (int spins = 0; release_->waiters() == 0 && spins < 5000; ++spins) std::this_thread::sleep_for(1ms);
  notice("c1", false);
  notice("c1", false);
  release_->notify_all();
  first.get();
  EXPECT_EQ(runs(), (std::vector<Swept>{{"c1", true}, {"c1", false}}));
}

TEST_F(realtime_sweep_coalescing, ConversationWithoutLocalGroupIsNotSwept) {
  notice("no-group", true);
  notice("no-group", false);
  notice("c3", false);
  EXPECT_EQ(runs(), (std::vector<Swept>{{"c3", false}}));
  EXPECT_EQ(checks_, (std::vector<std::string>{"no-group", "no-group", "c3"})) << "each notice checks anew";
}

// A turn that ends early must give the conversation back: the next notice sweeps again.
TEST_F(realtime_sweep_coalescing, SweepThatEndsEarlyLetsTheNextOneRun) {
  enum class Ending { Throws, Cancelled, Destroyed };
  for (const Ending ending : {Ending::Throws, Ending::Cancelled, Ending::Destroyed}) {
    SCOPED_TRACE(static_cast<int>(ending));
    SweepQueue queue;
    int started = 0;
    SweepRun failing = [&](std::string, bool) -> asio::awaitable<void> {
      ++started;
      if (ending == Ending::Throws) throw std::runtime_error("sweep failed");
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
    {
      asio::io_context context;
      asio::cancellation_signal cancel;
      bool finished = false;
      asio::co_spawn(context, run_coalesced_sweeps(queue, "c1", false, groups(), failing),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
      context.poll();
      ASSERT_EQ(started, 1);
      EXPECT_EQ(finished, ending == Ending::Throws) << "only the failing run is over by now";
      // A notice while the run waits is folded into its turn.
      if (ending != Ending::Throws) { EXPECT_FALSE(queue.enter("c1", true)); }
      if (ending == Ending::Cancelled) {
        cancel.emit(asio::cancellation_type::terminal);
        context.poll();
        EXPECT_TRUE(finished);
      }
      // Destroyed: the context goes away with the sweep still suspended in it.
    }
    EXPECT_TRUE(queue.enter("c1", false)) << "the conversation is no longer marked running";
    EXPECT_EQ(queue.next("c1"), std::nullopt) << "nothing from the ended turn is carried over";
  }
  // And through the coroutine: a failed run, then a notice that is swept.
  SweepRun throwing = [](std::string, bool) -> asio::awaitable<void> {
    throw std::runtime_error("sweep failed");
    co_return;
  };
  EXPECT_THROW(run(run_coalesced_sweeps(queue_, "c4", false, groups(), throwing)), std::runtime_error);
  notice("c4", true);
  EXPECT_EQ(runs(), (std::vector<Swept>{{"c4", true}}));
}

TEST_F(realtime_sweep_coalescing, QueueFoldsPerConversation) {
  SweepQueue queue;
  EXPECT_TRUE(queue.enter("a", false));
  EXPECT_TRUE(queue.enter("b", true));
  EXPECT_FALSE(queue.enter("a", false));
  EXPECT_FALSE(queue.enter("a", true));
  EXPECT_EQ(queue.next("b"), std::nullopt) << "nothing folded into b";
  EXPECT_EQ(queue.next("a"), std::optional<bool>(true));
  EXPECT_EQ(queue.next("a"), std::nullopt);
  EXPECT_TRUE(queue.enter("a", false)) << "a's turn ended";
  EXPECT_TRUE(queue.enter("b", false)) << "b's turn ended";
}

}  // namespace
}  // namespace venlox::engine::realtime
