// Awaiting work spawned onto another executor: the caller's cancellation reaches the work
// while it runs, and only then. A cancellation still on its way when the work ends must not
// land on whatever the caller awaits next, nor end a pool thread. The test thread drives
// the caller's and the work's contexts itself, so every interleaving here is forced.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {
namespace {

namespace asio = boost::asio;
using Value = asio::experimental::channel<void(boost::system::error_code, int)>;

asio::awaitable<int> answer(int value) { co_return value; }

// Waits on the strand for the value the test sends.
asio::awaitable<int> receive(Value& value) {
  auto receiving = value.async_receive(asio::use_awaitable);
  co_return co_await std::move(receiving);
}

asio::awaitable<void> fail_with(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

// What the caller saw of one awaited hop.
template <class Hop>
asio::awaitable<std::string> outcome_of(Hop hop) {
  try {
    auto value = co_await std::move(hop);
    co_return fmt::format("value {}", value);
  } catch (const boost::system::system_error& e) {
    const bool cancelled =
        e.code() == asio::error::operation_aborted || e.code() == asio::experimental::error::channel_cancelled;
    co_return cancelled ? std::string("cancelled") : e.what();
  } catch (const std::exception& e) {
    co_return fmt::format("failed: {}", e.what());
  }
}

// The end of a caller whose cancellation the test emits. It names no executor, so co_spawn
// hands the emission to the caller at once, inside the window the test forces (a handler
// bound to a slot would have it queued on the caller's executor instead).
struct CallerEnd {
  using cancellation_slot_type = asio::cancellation_slot;
  asio::cancellation_signal* cancel;
  bool* done;
  std::exception_ptr* failure;
  cancellation_slot_type get_cancellation_slot() const noexcept { return cancel->slot(); }
  void operator()(std::exception_ptr e) const {
    *done = true;
    *failure = e;
  }
};

// A caller on one context whose cancellation slot the test holds, awaiting work on a strand
// of another context. Both contexts run only when the test drives them.
struct TwoContexts {
  asio::io_context caller;
  asio::io_context work;
  net::Strand strand{asio::make_strand(asio::any_io_executor(work.get_executor()))};
  asio::cancellation_signal cancel;
  bool caller_done = false;
  std::exception_ptr caller_failure;

  void start(asio::awaitable<void> body) {
    asio::co_spawn(caller, std::move(body), CallerEnd{&cancel, &caller_done, &caller_failure});
  }
  // Runs both contexts until neither has anything ready.
  void settle() {
    while (caller.poll() + work.poll() > 0) {
    }
    caller.restart();
    work.restart();
  }
};

TEST(AwaitOn, ALateCancellationDoesNotLandOnTheNextHop) {
  TwoContexts t;
  std::string first;
  std::string second;
  Value value(t.strand, 1);
  bool first_done = false;
  // A named lambda: the coroutine reads its captures for as long as it runs.
  auto body = [&]() -> asio::awaitable<void> {
    // This caller decides for itself what a cancellation means: its own awaits go on.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto first_hop = outcome_of(net::on_strand(t.strand, answer(1)));
    first = co_await std::move(first_hop);
    first_done = true;
    auto second_hop = outcome_of(net::on_strand(t.strand, receive(value)));
    second = co_await std::move(second_hop);
  };
  t.start(body());
  // The caller awaits the first hop; the work ends and its answer is queued for the caller.
  t.caller.poll();
  t.work.poll();
  ASSERT_FALSE(first_done);
  // The cancellation comes in that window: it is forwarded towards work that has ended.
  t.cancel.emit(asio::cancellation_type::terminal);
  // The caller takes its answer and starts the second hop, then the work side catches up.
  t.caller.restart();
  t.work.restart();
  t.settle();
  ASSERT_EQ(first, "value 1");
  EXPECT_TRUE(second.empty()) << "the second hop ended before its value came: " << second;
  ASSERT_TRUE(value.try_send(boost::system::error_code{}, 7));
  t.settle();
  EXPECT_EQ(second, "value 7");
  EXPECT_TRUE(t.caller_done);
  EXPECT_FALSE(t.caller_failure);
}

TEST(AwaitOn, ACancellationReachesWorkThatIsWaiting) {
  TwoContexts t;
  Value value(t.strand, 1);
  std::string seen;
  auto body = [&]() -> asio::awaitable<void> {
    auto hop = outcome_of(await_on(t.strand, receive(value)));
    seen = co_await std::move(hop);
  };
  t.start(body());
  t.settle();
  ASSERT_TRUE(seen.empty());
  t.cancel.emit(asio::cancellation_type::terminal);
  t.settle();
  EXPECT_EQ(seen, "cancelled");
  EXPECT_TRUE(t.caller_done);
}

// An operation that ends inside its own cancellation handler, as a websocket's close does:
// the emission of the cancellation resumes the awaiting work on the emitting thread, and the
// work runs on from there. Without a cancellation it never ends.
asio::awaitable<void> ended_by_cancellation() {
  auto initiation = [](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    slot.assign([held](asio::cancellation_type_t) {
      auto kept = held;  // the slot's handler may be gone once the work has moved on
      auto ending = std::move(**kept);
      kept->reset();
      std::move(ending)(asio::error::operation_aborted);
    });
  };
  auto ended = asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
  co_await std::move(ended);
}

TEST(AwaitOn, ACancellationThatEndsTheWorkAtOnceReachesTheCaller) {
  TwoContexts t;
  std::string seen;
  auto body = [&]() -> asio::awaitable<void> {
    auto hop = outcome_of(await_on(t.strand, [&]() -> asio::awaitable<int> {
      co_await ended_by_cancellation();
      co_return 1;
    }));
    seen = co_await std::move(hop);
  };
  t.start(body());
  t.settle();
  ASSERT_TRUE(seen.empty());
  t.cancel.emit(asio::cancellation_type::terminal);
  // The forwarded cancellation ends the work within its own delivery; a delivery that kept
  // the work from ending would hold this thread for good, so it runs beside the deadline.
  std::promise<void> settled;
  auto settled_at = settled.get_future();
  std::thread driver([&] {
    t.settle();
    settled.set_value();
  });
  if (settled_at.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the work's end inside the cancellation's delivery never came back";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  driver.join();
  EXPECT_EQ(seen, "cancelled");
  EXPECT_TRUE(t.caller_done);
  EXPECT_FALSE(t.caller_failure);
}

TEST(AwaitOn, HandsBackTheValueOrTheFailure) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(const net::Strand&)> hop;
    std::string expected;
  };
  const Case cases[] = {
      {"value", [](const net::Strand& s) { return outcome_of(await_on(s, answer(42))); }, "value 42"},
      {"failure", [](const net::Strand& s) -> asio::awaitable<std::string> {
         try {
           auto hop = await_on(s, fail_with("no route"));
           co_await std::move(hop);
           co_return "no failure";
         } catch (const std::runtime_error& e) {
           co_return fmt::format("failed: {}", e.what());
         }
       }, "failed: no route"},
      {"callable", [](const net::Strand& s) {
         // The callable is moved into the spawned work, which owns what it captures.
         auto capture = std::make_shared<int>(5);
         return outcome_of(await_on(s, [capture]() -> asio::awaitable<int> { co_return *capture + 1; }));
       }, "value 6"},
      {"on the strand", [](const net::Strand& s) {
         return outcome_of(await_on(s, [s]() -> asio::awaitable<int> { co_return s.running_in_this_thread() ? 1 : 0; }));
       }, "value 1"},
  };
  for (const auto& c : cases) {
    TwoContexts t;
    std::string seen;
    auto body = [&]() -> asio::awaitable<void> {
      auto hop = c.hop(t.strand);
      seen = co_await std::move(hop);
    };
    t.start(body());
    t.settle();
    EXPECT_EQ(seen, c.expected) << c.name;
    EXPECT_TRUE(t.caller_done) << c.name;
  }
}

TEST(AwaitOn, ACancellationWhilePoolWorkRunsKeepsItsResultAndThePool) {
  asio::io_context caller;
  asio::thread_pool pool(2);
  asio::cancellation_signal cancel;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::string seen;
  bool done = false;
  auto body = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto hop = outcome_of(on_blocking_pool(pool, [&] {
      started.set_value();
      released.wait();
      return 3;
    }));
    seen = co_await std::move(hop);
  };
  std::exception_ptr failure;
  asio::co_spawn(caller, body(), CallerEnd{&cancel, &done, &failure});
  caller.poll();
  started.get_future().wait();
  cancel.emit(asio::cancellation_type::terminal);
  // One pool thread is busy with the work; the other takes the forwarded cancellation and
  // then this marker, in that order.
  std::promise<void> marker;
  asio::post(pool, [&] { marker.set_value(); });
  marker.get_future().wait();
  release.set_value();
  caller.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) caller.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, "value 3");
  EXPECT_FALSE(failure);
  // The pool still runs work.
  std::promise<int> after;
  asio::post(pool, [&] { after.set_value(4); });
  EXPECT_EQ(after.get_future().get(), 4);
  pool.join();
}

}  // namespace
}  // namespace venlox::core
