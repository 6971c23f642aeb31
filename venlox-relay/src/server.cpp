#include "venlox/relay/server.hpp"

#include <condition_variable>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/stream_handler.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
namespace quic = core::net::quic;
using asio::ip::udp;

struct RelayServer::Control {
  std::atomic<bool> stop_requested{false};
  mutable std::mutex done_lock;
  mutable std::condition_variable done_changed;
  bool done = false;
};

quic::QuicStreamSettings relay_server_settings() {
  quic::QuicStreamSettings settings;  // its defaults are the relay's transport parameters
  settings.alpn = {std::string(kAlpnRelayV4), std::string(kAlpnRelayV3)};
  return settings;
}

namespace {

using Control = RelayServer::Control;

std::optional<ConnectionSlot> take_pending_slot(RelayServerState& state, const udp::endpoint& remote) {
  std::lock_guard guard(state.pending_lock);
  for (auto it = state.pending_slots.begin(); it != state.pending_slots.end(); ++it) {
    if (it->first == remote) {
      ConnectionSlot slot = std::move(it->second);
      state.pending_slots.erase(it);
      return slot;
    }
  }
  return std::nullopt;
}

// Steps of admission that run for each attempt whose address the Retry has validated:
// both caps, then the per-address slot, which the connection task picks up.
bool admit_attempt(RelayServerState& state, const udp::endpoint& remote) {
  if (state.stopping.load()) return false;
  const auto max = state.config.max_connections;
  if (state.handshakes_in_progress.load() >= max || state.open_connections.load() >= max) return false;
  auto slot = ConnectionLimiter::acquire(state.connection_limiter, state.source_hasher.source_key(remote.address()));
  if (!slot) return false;
  state.handshakes_in_progress.fetch_add(1);
  std::lock_guard guard(state.pending_lock);
  state.pending_slots.emplace_back(remote, std::move(*slot));
  return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<RelayServerState> state, ConnectionHandle connection) {
  const auto admitted = co_await connection->info();
  // Held to the end of this task: the place of its source address.
  auto slot = take_pending_slot(*state, admitted.remote);
  auto handshake = co_await connection->handshake();
  state->handshakes_in_progress.fetch_sub(1);
  if (!handshake) co_return;
  // Several handshakes may pass admission together; this keeps the served ones at the cap.
  if (state->open_connections.fetch_add(1) >= state->config.max_connections) {
    state->open_connections.fetch_sub(1);
    auto closing = connection->close(0, std::string(kAtCapacity));
    co_await std::move(closing);
    co_return;
  }
  const auto info = co_await connection->info();
  const SourceKey source_key = state->source_hasher.source_key(info.remote.address());
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) break;
    const auto deadline = std::chrono::steady_clock::now() + state->config.negotiate_timeout;
    asio::co_spawn(state->executor, handle_stream(*stream, deadline, state, source_key, connection), asio::detached);
  }
  state->open_connections.fetch_sub(1);
}

asio::awaitable<void> run_accept_loop(std::shared_ptr<RelayServerState> state,
                                      std::shared_ptr<quic::QuicStreamEndpoint> endpoint,
                                      std::shared_ptr<Control> control) {
  // Attempts taken after the stop signal are not served; they are held until the drain's
  // end closes the endpoint, and them with it, with "relay shutting down".
  std::vector<ConnectionHandle> unserved;
  for (;;) {
    auto attempt = co_await endpoint->accept();
    if (!attempt) break;  // the endpoint accepts nothing more: it was closed
    if (control->stop_requested.load()) {
      unserved.push_back(*attempt);
      continue;
    }
    asio::co_spawn(state->executor, serve_connection(state, *attempt), asio::detached);
  }
}

// After the stop signal: nothing new is admitted; open connections get the grace to end by
// themselves, then the endpoint closes what is left with "relay shutting down".
asio::awaitable<void> drain(std::shared_ptr<RelayServerState> state, std::shared_ptr<quic::QuicStreamEndpoint> endpoint,
                            std::shared_ptr<Control> control) {
  asio::steady_timer timer(state->executor);
  const auto grace_end = std::chrono::steady_clock::now() + kDrainGrace;
  auto any_left = [&] {
    return state->open_connections.load() + state->handshakes_in_progress.load() > 0 ||
           endpoint->counters().connections.load() > 0;
  };
  while (any_left() && std::chrono::steady_clock::now() < grace_end) {
    timer.expires_after(std::chrono::milliseconds(20));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto closing = endpoint->close(0, std::string(kShuttingDown));
  co_await std::move(closing);
  {
    std::lock_guard guard(control->done_lock);
    control->done = true;
  }
  control->done_changed.notify_all();
}

}  // namespace

RelayServer::~RelayServer() { stop(); }

udp::endpoint RelayServer::local_endpoint() const { return endpoint_->local_endpoint(); }

void RelayServer::stop() {
  if (control_->stop_requested.exchange(true)) return;
  state_->stopping.store(true);
  asio::co_spawn(state_->executor, drain(state_, endpoint_, control_), asio::detached);
}

bool RelayServer::stopped() const {
  std::lock_guard guard(control_->done_lock);
  return control_->done;
}

void RelayServer::wait_stopped() const {
  std::unique_lock guard(control_->done_lock);
  control_->done_changed.wait(guard, [&] { return control_->done; });
}

std::expected<std::unique_ptr<RelayServer>, std::string> start_relay_server(asio::any_io_executor executor,
                                                                            RelayServerConfig config,
                                                                            const udp::endpoint& bind_address) {
  auto hasher = SourceKeyHasher::create();
  if (!hasher) return std::unexpected(hasher.error());
  auto inner = onion_server_config(config.certificate_der, config.private_key_der);
  if (!inner) return std::unexpected(inner.error());
  quic::QuicServerIdentity identity{config.certificate_der, config.private_key_der};
  auto settings = relay_server_settings();
  if (config.version3_only) settings.alpn = {std::string(kAlpnRelayV3)};
  auto state = std::make_shared<RelayServerState>(std::move(config), executor, std::move(*hasher));
  state->inner_tls = std::move(*inner);
  state->rate_limiter = std::make_shared<RateLimiter>(state->config.rates);
  state->connection_limiter = std::make_shared<ConnectionLimiter>(state->config.max_connections_per_address);
  std::weak_ptr<RelayServerState> weak = state;
  quic::QuicStreamEndpoint::ServerRole role{std::move(identity), std::move(settings),
                                            [weak](const udp::endpoint& remote) {
                                              auto held = weak.lock();
                                              return held && admit_attempt(*held, remote);
                                            }};
  auto endpoint = quic::QuicStreamEndpoint::bind(executor, bind_address, std::move(role));
  if (!endpoint) return std::unexpected(endpoint.error());
  auto control = std::make_shared<Control>();
  asio::co_spawn(executor, run_accept_loop(state, *endpoint, control), asio::detached);
  return std::make_unique<RelayServer>(std::move(state), std::move(*endpoint), std::move(control));
}

}  // namespace venlox::relay
