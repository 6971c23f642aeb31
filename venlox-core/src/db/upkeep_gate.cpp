/*
 * Holds waiting work back with a one-slot channel: a token inside means open, an empty slot means
 * closed until a deadline.
 */
#include "venlox/core/db/upkeep_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::core::db {
namespace asio = boost::asio;

UpkeepGate::UpkeepGate(asio::any_io_executor executor) : open_token(std::move(executor), 1) {
  open_upkeep_gate(*this);
}

// Closing again only moves the deadline, and a wait already under way keeps the one it started
// with.
void close_upkeep_gate(UpkeepGate& gate, std::chrono::steady_clock::duration bound) {
  gate.opens_by = std::chrono::steady_clock::now() + bound;
  gate.open_token.try_receive([](boost::system::error_code) {});
}

// With a token already in the slot the send fails, so opening twice still leaves one.
void open_upkeep_gate(UpkeepGate& gate) { (void)gate.open_token.try_send(boost::system::error_code{}); }

asio::awaitable<void> wait_for_upkeep_gate(UpkeepGate& gate) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer bound(co_await asio::this_coro::executor, gate.opens_by);
  auto race = gate.open_token.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              bound.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(race);
  // The token taken (or the bound passed) goes back: the gate stays open for whoever asks next.
  open_upkeep_gate(gate);
}

}  // namespace venlox::core::db
