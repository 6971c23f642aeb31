#include "park.hpp"

#include <array>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/relay/client.hpp"
#include "venlox/relay/park.hpp"
#include "venlox/relay/pinned_verifier.hpp"
#include "venlox/relay/proto.hpp"

namespace venlox::engine::peer {

namespace quic = core::net::quic;
using asio::ip::udp;

void StopSignal::stop() {
  if (stopped_.exchange(true)) return;
  std::function<void()> closer;
  {
    std::lock_guard guard(lock_);
    closer = std::move(closer_);
  }
  // What it closes is closed before anyone waiting is woken: a link woken first could count
  // itself ended on another thread while its tunnel's queues were still open.
  if (closer) closer();
  std::vector<std::shared_ptr<relay::Rendezvous>> woken;
  {
    std::lock_guard guard(lock_);
    woken.swap(waiting_);
  }
  for (const auto& waiter : woken) waiter->raise();
}

asio::awaitable<bool> StopSignal::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto waiter = std::make_shared<relay::Rendezvous>(executor_);
  bool given = false;
  {
    // Checked under the lock that stop() takes after setting the flag: a wait either sees
    // the stop here or is among those it wakes.
    std::lock_guard guard(lock_);
    given = stopped_.load();
    if (!given) waiting_.push_back(waiter);
  }
  if (given) co_return true;
  const bool stopped = co_await waiter->wait(deadline);
  {
    std::lock_guard guard(lock_);
    std::erase(waiting_, waiter);
  }
  co_return stopped;
}

void StopSignal::set_closer(std::function<void()> closer) {
  {
    std::lock_guard guard(lock_);
    if (!stopped_.load()) {
      closer_ = std::move(closer);
      return;
    }
  }
  if (closer) closer();
}

ParkTiming real_park_timing() {
  ParkTiming timing;
  timing.wait = [](std::chrono::milliseconds delay, StopSignal& stop) -> asio::awaitable<void> {
    (void)co_await stop.wait(std::chrono::steady_clock::now() + delay);
  };
  timing.uniform = [](std::uint64_t bound) -> std::uint64_t {
    std::array<std::uint8_t, 8> bytes{};
    // Without the random source the wait takes its longest value: refused peers still spread.
    if (!crypto::random_fill(bytes)) return bound;
    std::uint64_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    return bound == std::numeric_limits<std::uint64_t>::max() ? value : value % (bound + 1);
  };
  return timing;
}

namespace {

std::string address_text(const udp::endpoint& address) { return relay::socket_address_text(address); }

void report_parks(ParkContext& context, std::size_t count) {
  if (context.on_park_count) context.on_park_count(count);
}

// The hello, the park request and the relay's one reply on the park stream.
asio::awaitable<std::expected<void, std::string>> negotiate_park(std::shared_ptr<quic::QuicStream> stream,
                                                                 std::shared_ptr<ParkContext> context) {
  auto auth = relay::build_relay_auth(*context->identity);
  if (!auth) co_return std::unexpected(auth.error());
  if (auto hello = co_await relay::write_hello(*stream, 4, *auth); !hello) co_return std::unexpected(hello.error().display());
  if (context->relay_leaf.empty() || context->relay_leaf.size() > 8192) co_return std::unexpected("bad relay leaf length");
  if (auto park = co_await relay::write_park(*stream, context->relay_leaf); !park)
    co_return std::unexpected(park.error().display());
  if (auto reply = co_await relay::read_status_reply(*stream); !reply) co_return std::unexpected(reply.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> park_attempt(const ParkTarget& target,
                                                               std::shared_ptr<ParkContext> context, StopSignal& stop,
                                                               const ParkTiming& timing) {
  const auto executor = co_await asio::this_coro::executor;
  quic::QuicStreamSettings settings;
  settings.alpn = {std::string(relay::kAlpnRelayV4), std::string(relay::kAlpnRelayV3)};
  // A park is an idle connection most of the time: the keep-alive holds it open at the relay.
  settings.idle_timeout = std::chrono::milliseconds(60'000);
  settings.keep_alive = std::chrono::milliseconds(15'000);
  const udp::endpoint any = target.address.address().is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                               : udp::endpoint(asio::ip::address_v4::any(), 0);
  auto endpoint = quic::QuicStreamEndpoint::bind(executor, any);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // The stop closes this attempt's endpoint, which ends every wait on its connection.
  stop.set_closer([weak = std::weak_ptr<quic::QuicStreamEndpoint>(*endpoint), executor] {
    if (auto open = weak.lock()) asio::co_spawn(executor, open->close(0, ""), asio::detached);
  });
  if (stop.stopped()) co_return std::expected<void, std::string>{};

  auto check = relay::certificate_check(relay::pinned_server_cert_verifier(target.certificate_der));
  auto connecting = (*endpoint)->connect(target.address, settings, std::move(check), std::string(relay::kOnionServerName));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(connection.error());
  if (auto shaken = co_await (*connection)->handshake(); !shaken) co_return std::unexpected(shaken.error());
  const auto info = co_await (*connection)->info();
  if (info.alpn.empty()) co_return std::unexpected("relay negotiated no ALPN");
  const auto version = relay::relay_version_from_alpn(info.alpn);
  if (!version) co_return std::unexpected(fmt::format("relay negotiated an unsupported protocol: {}", info.alpn));
  if (*version < 4)
    co_return std::unexpected(
        fmt::format("relay {} negotiated wire v{}; parking needs v{}", address_text(target.address), *version, 4));

  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  const auto deadline = std::chrono::steady_clock::now() + timing.acknowledge_within;
  auto negotiated = co_await relay::before(deadline, negotiate_park(*stream, context), *connection);
  if (!negotiated) co_return std::unexpected(fmt::format("relay {} did not acknowledge the park", address_text(target.address)));
  if (!*negotiated) co_return std::unexpected(negotiated->error());

  report_parks(*context, ++*context->active_parks);
  // The park stream stays open for as long as the park: the relay ends the park with it.
  for (;;) {
    auto tunnel = co_await (*connection)->accept_stream();
    if (!tunnel) break;
    asio::co_spawn(executor, serve_tunnel(*tunnel, context), asio::detached);
  }
  report_parks(*context, --*context->active_parks);
  (void)stream;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_park(ParkTarget target, std::shared_ptr<ParkContext> context, std::shared_ptr<StopSignal> stop,
                               ParkTiming timing) {
  auto backoff = kFirstParkBackoff;
  while (!stop->stopped()) {
    auto attempt = co_await park_attempt(target, context, *stop, timing);
    if (stop->stopped()) break;
    if (!attempt)
      core::diag_logf("[peer-relay] parking at {} failed: {}", address_text(target.address), attempt.error());
    const auto waited = park_wait(backoff, !attempt.has_value(), timing.uniform);
    backoff = waited.next;
    co_await timing.wait(waited.wait, *stop);
  }
}

namespace {

// Frames from the relay become datagrams for the taker; when the queue is full or closed
// they are dropped, as datagrams may be. The end of the frames, or one longer than the
// ceiling, closes the queue.
asio::awaitable<void> pump_tunnel_in(std::shared_ptr<quic::QuicStream> tunnel, SharedQueue incoming) {
  // Named: the frames' reader keeps a reference to it for as long as it reads.
  const std::function<void(crypto::Bytes)> deliver = [&incoming](crypto::Bytes datagram) {
    (void)incoming->try_send(boost::system::error_code{}, std::move(datagram));
  };
  auto pumped = co_await relay::read_tunnel_frames(*tunnel, deliver);
  (void)pumped;
  incoming->close();
}

// What the tunnel writes at once: the datagrams already waiting join the first one.
constexpr std::size_t kTunnelWriteBatch = 64 * 1024;

}  // namespace

asio::awaitable<void> serve_tunnel(std::shared_ptr<quic::QuicStream> tunnel, std::shared_ptr<ParkContext> context) {
  const auto executor = co_await asio::this_coro::executor;
  auto outgoing = std::make_shared<DatagramQueue>(executor, kTunnelQueueDepth);
  auto incoming = std::make_shared<DatagramQueue>(executor, kTunnelQueueDepth);
  const bool taken = context->intake ? co_await context->intake(outgoing, incoming) : false;
  if (taken) {
    asio::co_spawn(executor, pump_tunnel_in(tunnel, incoming), asio::detached);
    std::vector<std::uint8_t> frames;
    bool ending = false;
    while (!ending) {
      auto [error, datagram] = co_await outgoing->async_receive(asio::as_tuple(asio::use_awaitable));
      // A datagram the tunnel frame cannot carry ends the tunnel rather than being cut; the
      // ones before it still go.
      if (error || datagram.size() > relay::kMaxTunnelDatagram) break;
      frames.clear();
      (void)relay::append_tunnel_frame(frames, datagram);
      const auto take_waiting = [&](boost::system::error_code waiting_error, crypto::Bytes next) {
        ending = waiting_error || !relay::append_tunnel_frame(frames, next);
      };
      while (frames.size() < kTunnelWriteBatch && outgoing->try_receive(take_waiting)) {
        if (ending) break;
      }
      if (!co_await tunnel->write(frames) || !co_await tunnel->flush()) break;
    }
  }
  outgoing->close();
  incoming->close();
  // Both directions end: the incoming pump's read fails and the relay sees the tunnel go.
  co_await tunnel->reset(0);
}

}  // namespace venlox::engine::peer
