// The connection task of one slot: endpoint, QUIC handshake (or 0-RTT), HTTP/3 session,
// publication, log line and path verdict. It never retries by itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/net/connection_pool.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using Clock = std::chrono::steady_clock;

struct Connected {
  std::shared_ptr<H3Handle> handle;
  bool early = false;
};

// Step 2: the family's shared endpoint, bound on first use.
std::expected<std::shared_ptr<quic::QuicEndpoint>, std::string> endpoint_for(Http3Transport& transport, bool ipv6) {
  std::lock_guard lock(transport.endpoints_mutex);
  auto& slot = transport.endpoints[ipv6 ? 1 : 0];
  if (!slot) {
    auto bound = quic::QuicEndpoint::bind(transport.quic_strand, ipv6);
    if (!bound) return std::unexpected(bound.error());
    slot = std::move(*bound);
  }
  return slot;
}

void record_success(Http3Transport& transport, const std::string& host, const std::string& key,
                    Clock::time_point start, std::chrono::nanoseconds rtt, bool zero_rtt) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  transport.handshakes.fetch_add(1);
  if (zero_rtt) transport.early_data_uses.fetch_add(1);
  diag_logf("[net] {}: HTTP/3 connected{} in {}ms ({})", host, zero_rtt ? " with 0-RTT" : "", elapsed,
            transport_counters_text(transport));
  const auto rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  const auto stored = static_cast<std::uint32_t>(std::min<std::int64_t>(rtt_ms, 4'294'967'295));
  std::lock_guard lock(transport.path_memory_mutex);
  if (record_h3_success(transport.path_memory, key, stored, unix_time_secs())) save_path_memory(transport.path_memory);
}

void record_failure(Http3Transport& transport, const std::string& key) {
  std::lock_guard lock(transport.path_memory_mutex);
  record_h3_failure(transport.path_memory, key, unix_time_secs());
  save_path_memory(transport.path_memory);
}

}  // namespace

asio::awaitable<void> h3_connect_task(std::shared_ptr<Http3Transport> transport, std::string host, std::string origin,
                                      udp::endpoint server, NetworkId network, bool try_early_data,
                                      std::shared_ptr<ConnectionSlot> slot) {
  const Clock::time_point start = Clock::now();
  const std::string key = path_memory_key(network, origin);
  const auto timeout = transport->settings.h3_timeout;

  // The line goes out before the waiters learn of the failure, so whoever falls back to
  // TCP because of it finds the reason already logged.
  auto fail = [&](const std::string& error) {
    diag_logf("[net] {}: HTTP/3 unavailable on this network, using TCP ({})", host, error);
    slot->publish(SlotValue{SlotState::Failed, nullptr});
    record_failure(*transport, key);
    slot->close_producer();
  };

  auto endpoint = endpoint_for(*transport, server.address().is_v6());
  if (!endpoint) {
    fail(endpoint.error());
    co_return;
  }

  // Steps 3 to 5 run on the QUIC strand, where the connection lives.
  auto connect_on_strand = [&]() -> asio::awaitable<std::expected<Connected, std::string>> {
    auto conn = quic::H3ClientConn::connect(*endpoint, transport->verifier, host, server, try_early_data,
                                            transport->tls_sessions);
    if (!conn) co_return std::unexpected(conn.error());
    auto handle = std::make_shared<H3Handle>();
    handle->connection = *conn;
    if ((*conn)->early_attempt()) co_return Connected{handle, true};
    auto handshake = co_await (*conn)->wait_handshake(Clock::now() + timeout);
    if (!handshake) {
      (*conn)->close(0, "");
      co_return std::unexpected(handshake.error());
    }
    if (!(*conn)->session_ready()) co_return std::unexpected(std::string("HTTP/3 session set-up failed"));
    handle->confirmed = true;
    co_return Connected{handle, false};
  };
  auto connect_on_strand_call = await_on(transport->quic_strand, std::move(connect_on_strand));
  auto connected = co_await std::move(connect_on_strand_call);
  if (!connected) {
    fail(connected.error());
    co_return;
  }
  auto handle = connected->handle;
  auto conn = handle->connection;

  if (!connected->early) {
    slot->publish(SlotValue{SlotState::Ready, handle});
    auto read_rtt = [conn]() -> asio::awaitable<std::chrono::nanoseconds> { co_return conn->rtt(); };
    auto read_rtt_call = await_on(transport->quic_strand, std::move(read_rtt));
    const auto rtt = co_await std::move(read_rtt_call);
    record_success(*transport, host, key, start, rtt, false);
    slot->close_producer();
    co_return;
  }

  // Early attempt: usable now for requests that may go as 0-RTT; then the server's answer.
  slot->publish(SlotValue{SlotState::EarlyReady, handle});
  struct Verdict {
    std::optional<std::string> closed;
    bool accepted = false;
    std::chrono::nanoseconds rtt{0};
  };
  auto await_verdict = [conn, handle, timeout]() -> asio::awaitable<Verdict> {
        auto settled = co_await conn->wait_handshake(Clock::now() + timeout);
        Verdict v;
        if (conn->is_closed()) {
          v.closed = conn->close_reason().value_or("connection closed");
          co_return v;
        }
        v.accepted = settled.has_value() && conn->early_accepted() && !conn->early_rejected();
        if (!v.accepted) {
          // Marked before the close, here on the strand: a request whose early stream the
          // close ends must already see that the server never took it, and go over TCP.
          handle->early_rejected = true;
          conn->close(0, "");  // rejected or unconfirmed: this connection is done
        }
        v.rtt = conn->rtt();
        co_return v;
  };
  auto await_verdict_call = await_on(transport->quic_strand, std::move(await_verdict));
  const Verdict verdict = co_await std::move(await_verdict_call);
  if (verdict.closed) {
    fail(*verdict.closed);
    co_return;
  }
  if (verdict.accepted) {
    handle->confirmed = true;
    slot->publish(SlotValue{SlotState::Ready, handle});
  } else {
    slot->publish(SlotValue{SlotState::Failed, nullptr});
  }
  record_success(*transport, host, key, start, verdict.rtt, verdict.accepted);
  slot->close_producer();
}

}  // namespace venlox::core::net
