#include "venlox/core/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::core {
namespace {

struct Received {
  std::vector<int> values;
  std::vector<std::thread::id> threads;
};

// Receives until the channel ends, noting the thread each value resumed on.
asio::awaitable<Received> receive_all(UnboundedReceiver<int>& receiver) {
  Received received;
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) break;
    received.values.push_back(*next);
    received.threads.push_back(std::this_thread::get_id());
  }
  co_return received;
}

TEST(UnboundedChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  Runtime runtime(2, 1);
  auto channel = make_unbounded_channel<int>();
  // Queued before anybody receives: nothing waits and nothing is lost.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(channel.sender.send(i));
  auto second = std::make_optional(channel.sender);
  auto receiving = asio::co_spawn(runtime.executor(), receive_all(channel.receiver), asio::use_future);
  // From plain threads while the receive is parked; the original sender goes first, the copy
  // keeps the channel open until it goes too.
  // A joined thread's id is the empty one: each keeps its own id for the check below.
  std::thread::id first_id, second_id;
  std::thread first_thread([sender = std::move(channel.sender), &first_id]() mutable {
    first_id = std::this_thread::get_id();
    for (int i = 3; i < 1000; ++i) sender.send(i);
  });
  first_thread.join();
  EXPECT_EQ(receiving.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the receive ended while a copy of the sender was alive";
  std::thread second_thread([&] {
    second_id = std::this_thread::get_id();
    second->send(1000);
    second.reset();
  });
  second_thread.join();
  Received received = receiving.get();
  ASSERT_EQ(received.values.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(received.values[i], i);
  for (auto id : received.threads) {
    EXPECT_NE(id, first_id);
    EXPECT_NE(id, second_id);
  }
}

TEST(UnboundedChannel, AReceiverAssignedOverLetsItsOldChannelGo) {
  auto old_channel = make_unbounded_channel<int>();
  auto new_channel = make_unbounded_channel<int>();
  EXPECT_TRUE(old_channel.sender.send(1));
  old_channel.receiver = std::move(new_channel.receiver);
  EXPECT_FALSE(old_channel.sender.send(2)) << "nobody reads the old channel any more";
  EXPECT_TRUE(new_channel.sender.send(3));
  EXPECT_EQ(old_channel.receiver.try_receive(), std::optional<int>(3));
}

TEST(UnboundedChannel, SendAfterTheReceiverIsGoneIsDiscarded) {
  auto channel = make_unbounded_channel<std::string>();
  EXPECT_TRUE(channel.sender.send("kept"));
  EXPECT_EQ(channel.receiver.try_receive(), std::optional<std::string>("kept"));
  EXPECT_EQ(channel.receiver.try_receive(), std::nullopt);
  { auto gone = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender.send("dropped"));
}

TEST(UnboundedChannel, AReceiveAfterTheLastSenderDrainsTheQueueFirst) {
  Runtime runtime(1, 1);
  auto channel = make_unbounded_channel<int>();
  channel.sender.send(7);
  channel.sender.send(8);
  { auto gone = std::move(channel.sender); }
  auto received = asio::co_spawn(runtime.executor(), receive_all(channel.receiver), asio::use_future).get();
  EXPECT_EQ(received.values, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace venlox::core
