/*
 * Runs sd-bus from coroutines: run_until alternates sd_bus_process with a wait on the bus's
 * descriptor until a condition holds, and both call and next_signal are built on it. The callbacks
 * only store a reference to the message, in a place that the condition then looks at. Any
 * run_until on a bus dispatches whatever arrives there, so a signal can be caught while a call is
 * waiting for its reply. For that, catch_signal has to come before the call that provokes the
 * signal.
 */
#include "bus_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <time.h>

#include <cstring>

namespace venlox::capture_helper::bus {

namespace asio = boost::asio;

std::string describe(int negative_errno) { return std::strerror(-negative_errno); }

std::expected<BusPtr, std::string> open_session_bus() {
  sd_bus* opened = nullptr;
  int r = sd_bus_open_user(&opened);
  if (r < 0) return std::unexpected("cannot connect to the session bus: " + describe(r));
  return BusPtr(opened);
}

namespace {

// sd_bus_get_timeout gives an absolute time in microseconds on CLOCK_MONOTONIC, so now is read
// from the same clock: 2 s and 500,000,000 ns give 2,500,000.
std::uint64_t monotonic_now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000u + std::uint64_t(ts.tv_nsec) / 1000u;
}

// Waits until the bus's descriptor is ready for what sd-bus asks, or its time-out comes.
asio::awaitable<void> wait_for_bus(sd_bus* bus) {
  auto executor = co_await asio::this_coro::executor;
  // The descriptor stays sd-bus's: the wait releases it, however it ends, and never closes it.
  struct Borrowed {
    asio::posix::stream_descriptor descriptor;
    ~Borrowed() { descriptor.release(); }
  } borrowed{asio::posix::stream_descriptor(executor, sd_bus_get_fd(bus))};
  auto& descriptor = borrowed.descriptor;
  int events = sd_bus_get_events(bus);
  // UINT64_MAX stands for no time-out; no timer is armed then.
  std::uint64_t until = UINT64_MAX;
  sd_bus_get_timeout(bus, &until);
  asio::steady_timer timer(executor);
  if (until != UINT64_MAX) {
    std::uint64_t now = monotonic_now_us();
    // A deadline already past gives a wait of 0; the unsigned subtraction would otherwise wrap to
    // a huge one.
    timer.expires_after(std::chrono::microseconds(until > now ? until - now : 0));
    timer.async_wait([&descriptor](boost::system::error_code ec) {
      if (!ec) descriptor.cancel();
    });
  }
  auto kind = (events & POLLOUT) ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  // as_tuple returns the error instead of throwing it, so a wait cancelled by the timer ends
  // normally. The result is dropped because run_until calls sd_bus_process next in either case.
  co_await descriptor.async_wait(kind, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
}

// sd-bus keeps its own reference only for the length of the callback, so the message needs another
// one to outlive it.
int keep_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  *static_cast<Message*>(userdata) = Message(sd_bus_message_ref(m));
  return 0;
}

int keep_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // A later signal replaces one not yet taken, whose reference is dropped.
  static_cast<SignalCatch*>(userdata)->received = Message(sd_bus_message_ref(m));
  return 0;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_until(sd_bus* bus, const std::function<bool()>& ready) {
  while (!ready()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) co_return std::unexpected("the bus connection failed: " + describe(r));
    // A positive result means progress was made and more may be queued. Messages already read into
    // sd-bus's queue do not make the descriptor readable, so waiting before the result is 0 could
    // hang.
    if (r > 0) continue;
    if (ready()) break;
    co_await wait_for_bus(bus);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Message, std::string>> call(sd_bus* bus, sd_bus_message* request) {
  Message reply;
  sd_bus_slot* raw_slot = nullptr;
  int r = sd_bus_call_async(bus, &raw_slot, request, keep_reply, &reply, 0);
  if (r < 0) co_return std::unexpected(describe(r));
  // Declared after `reply`, so destroyed before it: the callback is gone before the variable it
  // writes to.
  Slot slot(raw_slot);
  const std::function<bool()> replied = [&reply] { return reply != nullptr; };
  // A call that times out is also answered, with an error message made by sd-bus, so this wait
  // ends without a reply from the peer.
  auto ran = co_await run_until(bus, replied);
  if (!ran) co_return std::unexpected(ran.error());
  if (const sd_bus_error* error = sd_bus_message_get_error(reply.get())) {
    std::string text = error->name ? error->name : "error";
    if (error->message) text += std::string(": ") + error->message;
    co_return std::unexpected(text);
  }
  co_return std::move(reply);
}

std::expected<std::unique_ptr<SignalCatch>, std::string> catch_signal(sd_bus* bus, const std::string& path,
                                                                      const char* interface, const char* member) {
  // On the heap because sd-bus keeps this address for the callback; it must not change when the
  // result is returned.
  auto caught = std::make_unique<SignalCatch>();
  sd_bus_slot* raw_slot = nullptr;
  // The match is installed asynchronously but ahead of any call made after it, and the bus
  // daemon handles one connection's messages in order, so no answer to a later call is missed.
  int r = sd_bus_match_signal_async(bus, &raw_slot, nullptr, path.c_str(), interface, member, keep_signal, nullptr,
                                    caught.get());
  if (r < 0) return std::unexpected(describe(r));
  caught->slot = Slot(raw_slot);
  return caught;
}

asio::awaitable<std::expected<Message, std::string>> next_signal(sd_bus* bus, SignalCatch& caught) {
  const std::function<bool()> signalled = [&caught] { return caught.received != nullptr; };
  auto ran = co_await run_until(bus, signalled);
  if (!ran) co_return std::unexpected(ran.error());
  // Moving the message out leaves `received` null, so the same subscription can wait for its next
  // signal.
  co_return std::move(caught.received);
}

}  // namespace venlox::capture_helper::bus
