#include "link.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/net/udp_runs.hpp"
#include "venlox/relay/proto.hpp"

namespace venlox::engine::peer {

using asio::ip::udp;
using SteadyTime = std::chrono::steady_clock::time_point;

LinkClock real_link_clock() {
  return LinkClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .wait_until = [](SteadyTime deadline, StopSignal& ended) -> asio::awaitable<bool> {
        co_return co_await ended.wait(deadline);
      },
  };
}

namespace {

struct LinkState {
  LinkState(asio::any_io_executor executor, std::shared_ptr<StopSignal> stop)
      : strand(asio::make_strand(executor)), socket(strand), ended(std::move(stop)) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  std::shared_ptr<StopSignal> ended;
  std::atomic<SteadyTime::rep> last_datagram{0};
  std::mutex failure_lock;
  std::optional<std::string> failure;  // the first direction's error, when one failed
};

void fail(LinkState& link, std::string what) {
  {
    std::lock_guard guard(link.failure_lock);
    if (!link.failure) link.failure = std::move(what);
  }
  link.ended->stop();
}

// Hands one datagram to the tunnel's queue, waiting only while it is full; false once the
// queue is closed.
asio::awaitable<bool> queue_datagram(DatagramQueue& outgoing, std::span<const std::uint8_t> datagram) {
  crypto::Bytes bytes(datagram.begin(), datagram.end());
  // Most datagrams find room: they go without a trip through the executor. (A refused
  // try_send leaves the bytes as they were.)
  if (outgoing.try_send(boost::system::error_code{}, std::move(bytes))) co_return true;
  if (!outgoing.is_open()) co_return false;
  auto sending = outgoing.async_send(boost::system::error_code{}, std::move(bytes), asio::as_tuple(asio::use_awaitable));
  auto [send_error] = co_await std::move(sending);
  co_return !send_error;
}

// The node's datagrams for the remote dialler, waiting while the tunnel's queue is full.
asio::awaitable<void> node_to_tunnel(std::shared_ptr<LinkState> link, SharedQueue outgoing, std::shared_ptr<RelayStats> stats,
                                     LinkClock clock) {
  std::vector<std::uint8_t> buffer(core::net::kUdpRunBuffer);
  std::vector<std::span<const std::uint8_t>> datagrams;
  while (!link->ended->stopped()) {
    auto [error] = co_await link->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || link->ended->stopped() || !link->socket.is_open()) break;
    if (error) {
      fail(*link, error.message());
      break;
    }
    // The silence is measured from when a datagram arrived, not from when it went on.
    link->last_datagram.store(clock.now().time_since_epoch().count());
    // What is queued on the socket, run by run (it is this strand's, so reading cannot
    // block): a burst from the node costs one wake-up and a few reads.
    bool closed = false;
    for (;;) {
      udp::endpoint from;
      const auto run = core::net::receive_udp_run(link->socket.native_handle(), buffer, from);
      if (!run) {
        // An unreachable report from the node's port ends no link: the node's own stop does.
        const std::error_code failure = run.error();
        if (failure != std::errc::operation_would_block && failure != std::errc::connection_refused) {
          fail(*link, failure.message());
          closed = true;
        }
        break;
      }
      datagrams.clear();
      core::net::for_each_datagram(std::span<const std::uint8_t>(buffer.data(), run->size), *run,
                                   [&](std::span<const std::uint8_t> datagram) { datagrams.push_back(datagram); });
      for (const auto datagram : datagrams) {
        stats->bytes_forwarded.fetch_add(datagram.size());
        if (!co_await queue_datagram(*outgoing, datagram)) {
          closed = true;
          break;
        }
      }
      if (closed) break;
    }
    if (closed) break;
  }
  link->ended->stop();
}

// The remote dialler's datagrams for the node.
asio::awaitable<void> tunnel_to_node(std::shared_ptr<LinkState> link, SharedQueue incoming, std::shared_ptr<RelayStats> stats,
                                     LinkClock clock) {
  while (!link->ended->stopped()) {
    auto [ended_first, first] = co_await incoming->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ended_first) break;
    link->last_datagram.store(clock.now().time_since_epoch().count());
    crypto::Bytes datagram = std::move(first);
    bool closed = false;
    // This datagram, then the ones already queued: a burst from the tunnel costs one wake-up,
    // and its datagrams go to the node in runs, a few system calls rather than one each.
    core::net::UdpRunSender sender(link->socket);
    std::error_code error;
    // The node not listening for a moment is no reason to end; a closed socket is.
    const auto fatal = [](std::error_code e) { return e && e != std::errc::connection_refused; };
    for (bool more = true; more;) {
      stats->bytes_forwarded.fetch_add(datagram.size());
      error = sender.add(datagram);
      if (fatal(error)) break;
      more = incoming->try_receive([&](boost::system::error_code ended, crypto::Bytes next) {
        closed = static_cast<bool>(ended);
        if (!closed) datagram = std::move(next);
      });
      more = more && !closed;
    }
    if (!fatal(error)) error = sender.send();
    if (!fatal(error)) error.clear();
    if (error) {
      if (error != std::errc::operation_canceled && error != std::errc::bad_file_descriptor && !link->ended->stopped())
        fail(*link, error.message());
      break;
    }
    if (closed) break;
  }
  link->ended->stop();
}

// Ends the link once neither direction has carried a datagram for the silence limit.
asio::awaitable<void> watch_silence(std::shared_ptr<LinkState> link, LinkClock clock) {
  for (;;) {
    const SteadyTime last{SteadyTime::duration(link->last_datagram.load())};
    if (co_await clock.wait_until(last + kLinkSilenceLimit, *link->ended)) co_return;
    const SteadyTime latest{SteadyTime::duration(link->last_datagram.load())};
    if (clock.now() - latest >= kLinkSilenceLimit) {
      link->ended->stop();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_link(udp::endpoint node, SharedQueue outgoing, SharedQueue incoming,
                               std::shared_ptr<RelayStats> stats, LinkClock clock, std::shared_ptr<StopSignal> stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<LinkState>(executor, stop);
  boost::system::error_code error;
  link->socket.open(udp::v4(), error);
  if (!error) core::net::enable_udp_runs(link->socket.native_handle());
  if (!error) link->socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) link->socket.connect(node, error);
  if (error) {
    core::diag_logf("[peer-relay] link ended: {}", error.message());
    stop->stop();
    outgoing->close();
    incoming->close();
    co_return;
  }
  stats->active_circuits.fetch_add(1);
  stats_changed(*stats);
  link->last_datagram.store(clock.now().time_since_epoch().count());
  // The stop (from the node, the tunnel or either direction) closes the socket and both
  // queues, so whichever wait each direction is in ends.
  stop->set_closer([link, outgoing, incoming] {
    outgoing->close();
    incoming->close();
    asio::post(link->strand, [link] {
      boost::system::error_code ignored;
      link->socket.close(ignored);
    });
  });
  asio::co_spawn(link->strand, node_to_tunnel(link, outgoing, stats, clock), asio::detached);
  // Both directions on the socket's strand: its reads and writes never overlap on two threads.
  asio::co_spawn(link->strand, tunnel_to_node(link, incoming, stats, clock), asio::detached);
  co_await watch_silence(link, clock);
  std::optional<std::string> failure;
  {
    std::lock_guard guard(link->failure_lock);
    failure = link->failure;
  }
  if (failure) core::diag_logf("[peer-relay] link ended: {}", *failure);
  stats->active_circuits.fetch_sub(1);
  stats_changed(*stats);
}

}  // namespace venlox::engine::peer
