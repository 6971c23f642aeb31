/*
 * Offers QUIC connections and their byte streams as coroutines, for dialling and for accepting,
 * over one UDP socket. The awaitable public methods hop to the endpoint's strand and run a
 * matching coroutine there, so the shared state needs no lock. The receive loop drains the socket,
 * hands each datagram to the connection its destination id is routed to, or treats it as a new
 * attempt when there is a server role, and lets the connections answer once the burst is in.
 * Waiting coroutines test a condition and sleep on a signal that changed() fires. Destructors
 * cannot wait, so they post their closing work to the strand with a shared pointer that keeps the
 * state alive.
 */
#include "venlox/core/net/quic/stream_endpoint.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/core/net/udp_runs.hpp"
#include "venlox/crypto/random.hpp"

#include "connection_id_key.hpp"

namespace venlox::core::net::quic {

namespace asio = boost::asio;

namespace {

using Signal = StrandSignal;

}  // namespace

// ---- shared state (all of it touched on the endpoint's strand only) ----

// A stream as the connection keeps it, with the signal its reader and writer wait on.
struct QuicStream::State : venlox::quic::QuicStreamData {
  State(const Strand& strand, std::int64_t id, std::uint64_t send_window)
      : QuicStreamData(id, send_window), signal(strand) {}
  // Reader and writer share the one signal, so a wake says only that something changed and each
  // tests its own condition again.
  void changed() override { signal.notify(); }
  Signal signal;
};

// The connection (venlox-quic's) as this endpoint holds it: it sends through the endpoint's
// socket, is routed by the endpoint, and wakes the coroutines that wait on it.
struct QuicConnection::State : venlox::quic::QuicStreamConn {
  State(std::shared_ptr<QuicStreamEndpoint::Impl> endpoint, const Strand& strand, QuicStreamSettings settings)
      : QuicStreamConn(strand, std::move(settings)), endpoint(std::move(endpoint)), strand(strand), signal(strand) {}

  std::shared_ptr<State> self() { return std::static_pointer_cast<State>(shared_from_this()); }

  // Weak, because the endpoint's routes own the connections; a strong pointer back would keep both
  // alive for good.
  std::weak_ptr<QuicStreamEndpoint::Impl> endpoint;
  Strand strand;
  Signal signal;

 private:
  void send_packets(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) override;
  void send_packet(const udp::endpoint& to, std::span<const std::uint8_t> bytes) override;
  void on_new_source_id(std::span<const std::uint8_t> id) override;
  void on_handshake_completed() override;
  void answer_later() override;
  void changed() override { signal.notify(); }
  void on_closed() override;
  // Streams made through this hook have the type with the signal, which the static casts in
  // open_on_strand() and accept_stream_on_strand() rely on.
  std::shared_ptr<venlox::quic::QuicStreamData> make_stream(std::int64_t id) override {
    return std::make_shared<QuicStream::State>(strand, id, settings.send_window);
  }
};

// The receive loop holds this object by a shared pointer, so it outlives the public endpoint until
// the socket is closed and the loop returns.
struct QuicStreamEndpoint::Impl : std::enable_shared_from_this<QuicStreamEndpoint::Impl> {
  Impl(Strand strand, udp::socket socket) : strand(strand), socket(std::move(socket)), accept_signal(strand) {}

  Strand strand;
  udp::socket socket;
  udp::endpoint local;
  QuicEndpointCounters counters;
  // Empty on an endpoint that only dials; datagrams without a route are then dropped.
  std::optional<ServerRole> server;
  std::shared_ptr<venlox::quic::ServerCredentials> server_credentials;
  std::array<std::uint8_t, 32> retry_secret{};
  // Several ids can lead to one connection, so code that acts or counts per connection has to skip
  // repeats.
  std::map<std::string, std::shared_ptr<QuicConnection::State>> routes;
  // Connections are queued when their attempt is taken up, not when the handshake is done, so
  // accept() can return one that is still shaking hands.
  std::deque<std::shared_ptr<QuicConnection::State>> accepted;
  Signal accept_signal;
  // Once set, new attempts and new outgoing connections are turned away, and accept() stops
  // waiting.
  bool closed = false;
  // Connections that took in datagrams of the current burst and have yet to answer.
  std::vector<std::shared_ptr<QuicConnection::State>> touched;

  void receive_loop_start();
  // Connections whose handshake went to an address that answered that nothing listens there
  // fail now.
  void take_refusals() {
    for (const auto& destination : take_refused_destinations(socket.native_handle())) {
      // Collected first and failed afterwards, so a connection with several ids is told once and
      // the table is not walked while connections react.
      std::vector<std::shared_ptr<QuicConnection::State>> refused;
      for (const auto& [id, conn] : routes)
        if (conn->remote() == destination && std::find(refused.begin(), refused.end(), conn) == refused.end())
          refused.push_back(conn);
      for (const auto& conn : refused) conn->refused_during_handshake("connection refused");
    }
  }
  void on_datagram(const udp::endpoint& from, std::span<const std::uint8_t> datagram);
  void new_attempt(const udp::endpoint& from, std::span<const std::uint8_t> datagram);
  void send_to(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ignored;  // a lost datagram is QUIC's to recover
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }
  // Packets of `segment` bytes each (the last may be shorter) to one address: one system
  // call through the kernel's segmentation offload where it has it, else one per packet.
  void send_segments(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) {
    // A single packet gains nothing from offload and goes straight to the loop below.
    if (bytes.size() > segment && segmentation_offload) {
      iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      // The kernel reads a cmsghdr from this buffer, so it needs that type's alignment, and
      // CMSG_SPACE adds the padding.
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
      msghdr message{};
      // The msghdr fields are not const, though sendmsg only reads the address and the data; hence
      // the casts.
      message.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      message.msg_namelen = static_cast<socklen_t>(to.size());
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // UDP_SEGMENT takes its value as a 16-bit integer, so the width has to match the length
      // given in the header.
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(header), &size, sizeof(size));
      for (;;) {
        if (::sendmsg(socket.native_handle(), &message, 0) >= 0) return;
        // Interrupted by a signal before anything was sent, so the same call is made again.
        if (errno == EINTR) continue;
        // Dropped, as one datagram would be; a refusal told of an earlier one is read by
        // the receive loop.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return;
        // The flag belongs to the endpoint, so one such failure switches offload off for all of
        // its connections. This batch is not lost: it falls through to the loop.
        segmentation_offload = false;  // not on this path or kernel: one at a time from now on
        break;
      }
    }
    // 3000 bytes in segments of 1200 go out as 1200, 1200 and 600. The segment must be above zero,
    // or the loop would not advance.
    for (std::size_t at = 0; at < bytes.size(); at += segment)
      send_to(to, bytes.subspan(at, std::min(segment, bytes.size() - at)));
  }
  bool segmentation_offload = true;
  // Leaves counters.connections alone, since a further id for a known connection does not change
  // it. Code that routes a new connection calls count_connections() afterwards.
  void route(std::span<const std::uint8_t> id, std::shared_ptr<QuicConnection::State> conn) {
    routes[connection_id_key(id)] = std::move(conn);
  }
  void unroute(const QuicConnection::State* conn) {
    std::erase_if(routes, [conn](const auto& entry) { return entry.second.get() == conn; });
    // Counts distinct connections, not ids: two ids for one connection and one id for another make
    // 2.
    counters.connections = [&] {
      std::vector<const QuicConnection::State*> seen;
      for (const auto& [id, c] : routes)
        if (std::find(seen.begin(), seen.end(), c.get()) == seen.end()) seen.push_back(c.get());
      return seen.size();
    }();
  }
  // No route holds a null pointer, so nothing is erased and only the count is taken afresh.
  void count_connections() { unroute(nullptr); }
};

namespace {

using ConnState = QuicConnection::State;
using StreamState = QuicStream::State;

}  // namespace

// ---- the connection's hooks ----

void ConnState::send_packets(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) {
  // Once the endpoint is gone there is no socket to send through, and the packets are dropped.
  if (auto owner = endpoint.lock()) owner->send_segments(to, bytes, segment);
}

void ConnState::send_packet(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  if (auto owner = endpoint.lock()) owner->send_to(to, bytes);
}

void ConnState::on_new_source_id(std::span<const std::uint8_t> id) {
  if (auto owner = endpoint.lock()) owner->route(id, self());
}

void ConnState::on_handshake_completed() {
  if (auto owner = endpoint.lock()) ++owner->counters.handshakes_completed;
}

// Puts off the answer until the receive loop has read the whole burst. A connection is listed once
// however many datagrams it took in; with no endpoint left to flush it later, it flushes at once.
void ConnState::answer_later() {
  if (auto owner = endpoint.lock()) {
    const bool listed = std::any_of(owner->touched.begin(), owner->touched.end(),
                                    [this](const auto& conn) { return conn.get() == this; });
    if (!listed) owner->touched.push_back(self());
  } else {
    flush();
  }
}

void ConnState::on_closed() {
  // Posted, not done in place: the close may be reported from within a walk over the routes or
  // from the connection's own datagram handling. The captured pointer keeps the connection alive
  // until the entry is gone.
  asio::post(strand, [weak_endpoint = endpoint, self = self()] {
    if (auto endpoint = weak_endpoint.lock()) endpoint->unroute(self.get());
  });
}

// ---- endpoint internals ----

namespace {

// Reads taken in one wake-up before the connections answer.
constexpr int kReadsPerWake = 256;

}  // namespace

void QuicStreamEndpoint::Impl::receive_loop_start() {
  asio::co_spawn(
      strand,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(kUdpRunBuffer);
        for (;;) {
          // Waits for readability only; the reads themselves go to the native socket, so that many
          // can follow a single wake.
          auto [error] =
              co_await self->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
          // The open check covers a wait that had already completed when the socket was closed.
          if (error == asio::error::operation_aborted || !self->socket.is_open()) co_return;
          if (error) continue;
          // Everything that has arrived is taken in before any connection answers, so a
          // burst costs one round of sending and one timer per connection, not one per
          // datagram.
          bool read_any = false;
          for (int read = 0; read < kReadsPerWake; ++read) {
            udp::endpoint from;
            const auto run = receive_udp_run(self->socket.native_handle(), buffer, from);
            if (!run) {
              // A wake with nothing to read, or a read that failed, is the kernel telling of
              // a refused datagram.
              if (!read_any || run.error() != std::errc::operation_would_block) self->take_refusals();
              break;
            }
            read_any = true;
            // A run comes from one sender, so its datagrams share the address in from.
            for_each_datagram(std::span<const std::uint8_t>(buffer.data(), run->size), *run,
                              [&](std::span<const std::uint8_t> datagram) { self->on_datagram(from, datagram); });
          }
          // Swapped out before flushing, so a connection that lists itself again meanwhile lands
          // in a fresh list and does not disturb this loop.
          auto touched = std::exchange(self->touched, {});
          for (auto& conn : touched) conn->flush();
        }
      },
      asio::detached);
}

void QuicStreamEndpoint::Impl::on_datagram(const udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  // Short headers do not carry the length of the id, so the fixed length used for this endpoint's
  // own ids is passed in.
  const auto id = venlox::quic::destination_id(datagram, venlox::quic::QuicStreamConn::kIdLength);
  if (!id) return;
  auto it = routes.find(connection_id_key(*id));
  if (it != routes.end()) {
    auto conn = it->second;  // on_datagram may unroute it
    conn->on_datagram(from, datagram);
    return;
  }
  if (server && !closed) new_attempt(from, datagram);
}

// Takes a client in two steps. A first datagram is answered with a Retry and leaves no connection
// behind; when the client returns and the attempt reads as validated, the connection is built,
// routed and queued for accept().
void QuicStreamEndpoint::Impl::new_attempt(const udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  const auto attempt = venlox::quic::read_server_attempt(datagram, from, retry_secret);
  // A datagram that does not read as an attempt is dropped without an answer and without being
  // counted.
  if (!attempt) return;
  auto refuse = [&] {
    // Counted before the close goes out, so a peer that has seen its refusal finds it counted.
    ++counters.attempts_refused;
    const auto close = venlox::quic::refusal_packet(*attempt);
    if (!close.empty()) send_to(from, close);
  };
  if (!attempt->validated) {
    // Every first attempt proves its address with one Retry before any state is kept.
    const auto retry = venlox::quic::retry_packet(*attempt, from, retry_secret);
    if (retry.empty()) return refuse();
    send_to(from, retry);
    ++counters.retries_sent;
    return;
  }
  // Asked only after the address is validated, so admit() judges an address the client really
  // receives at. Without an admit function everyone is let in.
  if (server->admit && !server->admit(from)) return refuse();

  auto conn = std::make_shared<ConnState>(shared_from_this(), strand, server->settings);
  const auto ids = conn->start_server(*attempt, local, from, *server_credentials);
  // The connection has no route yet, so refusing here leaves nothing to undo.
  if (!ids) return refuse();
  // The client may use any of these ids, so all of them must lead here before more datagrams are
  // read.
  for (const auto& id : *ids) route(id, conn);
  count_connections();
  accepted.push_back(conn);
  accept_signal.notify();
  // The datagram that opened the attempt also carries the client's first handshake data. It is
  // handled last, when routes and queue are in place for whatever the hooks do.
  conn->on_datagram(from, datagram);
}

// ---- public: endpoint ----


std::expected<std::shared_ptr<QuicStreamEndpoint>, std::string> QuicStreamEndpoint::bind(
    asio::any_io_executor executor, const udp::endpoint& local, std::optional<ServerRole> server) {
  // The socket, the signals and the coroutines all run on this one strand, which takes the place
  // of a mutex.
  Strand strand = asio::make_strand(executor);
  boost::system::error_code error;
  udp::socket socket(strand);
  socket.open(local.protocol(), error);
  if (!error) socket.bind(local, error);
  if (error) return std::unexpected("binding the QUIC socket: " + error.message());
  enable_udp_runs(socket.native_handle());
  enable_udp_refusals(socket.native_handle(), local.address().is_v6());
  auto impl = std::make_shared<Impl>(strand, std::move(socket));
  // Asked of the socket, because a caller that binds port 0 learns the real port only from here.
  impl->local = impl->socket.local_endpoint(error);
  // The server side is set up in full before the receive loop starts, so no datagram can meet a
  // role without credentials or secret.
  if (server) {
    auto credentials = venlox::quic::ServerCredentials::load(server->identity);
    if (!credentials) return std::unexpected(credentials.error());
    impl->server_credentials = std::move(*credentials);
    if (!crypto::random_fill(impl->retry_secret)) return std::unexpected("no random source for Retry tokens");
    impl->server = std::move(server);
  }
  // Uses shared_from_this(), so it has to come after make_shared.
  impl->receive_loop_start();
  return std::shared_ptr<QuicStreamEndpoint>(new QuicStreamEndpoint(std::move(impl)));
}

// Closing touches strand state, so it is posted, and the captured pointer keeps that state alive
// until it has run. Connections are closed while the socket is still open, so their closing
// packets can leave; closing the socket then ends the receive loop.
QuicStreamEndpoint::~QuicStreamEndpoint() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->closed = true;
    // A copy, so the walk is not disturbed if closing a connection changes the table.
    auto routes = impl->routes;
    for (auto& [id, conn] : routes) conn->close_locally(0, "");
    boost::system::error_code ignored;
    impl->socket.close(ignored);
    impl->accept_signal.notify();
  });
}

udp::endpoint QuicStreamEndpoint::local_endpoint() const { return impl_->local; }
const QuicEndpointCounters& QuicStreamEndpoint::counters() const { return impl_->counters; }

namespace {

using ConnectResult = std::expected<std::shared_ptr<QuicConnection>, std::string>;
using StreamOpenResult = std::expected<std::shared_ptr<QuicStream>, std::string>;

std::string close_text(const ConnState& state) {
  // A close without a reason text still gives the caller a readable message.
  return state.close && !state.close->reason.empty() ? state.close->reason : std::string("connection closed");
}

// Returns as soon as the first packets are flushed; handshake() is where the caller learns whether
// the server answered.
asio::awaitable<ConnectResult> connect_on_strand(std::shared_ptr<QuicStreamEndpoint::Impl> impl, udp::endpoint server,
                                                 QuicStreamSettings settings, PeerCertificateCheck check,
                                                 std::string server_name) {
  if (impl->closed) co_return std::unexpected(std::string("endpoint closed"));
  auto conn = std::make_shared<ConnState>(impl, impl->strand, settings);
  auto id = conn->start_client(impl->local, server, std::move(check), server_name);
  if (!id) co_return std::unexpected(id.error());
  // Routed before the flush, so the server's reply finds the connection.
  impl->route(*id, conn);
  impl->count_connections();
  conn->flush();
  co_return std::make_shared<QuicConnection>(conn);
}

asio::awaitable<ConnectResult> accept_on_strand(std::shared_ptr<QuicStreamEndpoint::Impl> impl) {
  while (!impl->closed && impl->accepted.empty()) co_await impl->accept_signal.next();
  // The queue decides, not the closed flag: connections still queued are handed out before the
  // error is given. The loop above tests again after each wake, so two acceptors woken by one
  // arrival do not both take it.
  if (impl->accepted.empty()) co_return std::unexpected(std::string("endpoint closed"));
  auto conn = impl->accepted.front();
  impl->accepted.pop_front();
  co_return std::make_shared<QuicConnection>(conn);
}

// Leaves the socket open; that is the destructor's part. Connections nobody has accepted are
// closed with the others and dropped from the queue.
asio::awaitable<void> close_endpoint_on_strand(std::shared_ptr<QuicStreamEndpoint::Impl> impl, std::uint64_t code,
                                               std::string reason) {
  impl->closed = true;
  auto routes = impl->routes;
  for (auto& [id, conn] : routes) conn->close_locally(code, reason);
  impl->accepted.clear();
  impl->accept_signal.notify();
  co_return;
}

asio::awaitable<std::expected<void, std::string>> handshake_on_strand(std::shared_ptr<ConnState> state) {
  while (!state->handshake_done && !state->close) co_await state->signal.next();
  // A finished handshake counts as success even if the connection has closed since; later calls
  // report the close.
  if (state->handshake_done) co_return std::expected<void, std::string>();
  co_return std::unexpected(close_text(*state));
}

// Waits while the peer's stream limit is used up. open_stream() has three outcomes: an error, a
// stream, or an empty result that sends the loop back to waiting.
asio::awaitable<StreamOpenResult> open_on_strand(std::shared_ptr<QuicConnection> self) {
  auto state = self->state();
  for (;;) {
    while (!state->close && !state->can_open_stream()) co_await state->signal.next();
    if (state->close) co_return std::unexpected(close_text(*state));
    auto opened = state->open_stream();
    if (!opened) co_return std::unexpected("opening a stream: " + opened.error());
    if (!*opened) continue;  // the peer's limit holds it back after all
    co_return std::make_shared<QuicStream>(self, std::static_pointer_cast<StreamState>(*opened));
  }
}

asio::awaitable<StreamOpenResult> accept_stream_on_strand(std::shared_ptr<QuicConnection> self) {
  auto state = self->state();
  while (!state->close && state->incoming.empty()) co_await state->signal.next();
  // Streams that arrived before the close are still handed out; the error comes once the queue is
  // empty.
  if (state->incoming.empty()) co_return std::unexpected(close_text(*state));
  auto stream = std::static_pointer_cast<StreamState>(state->incoming.front());
  state->incoming.pop_front();
  co_return std::make_shared<QuicStream>(self, stream);
}

asio::awaitable<void> close_on_strand(std::shared_ptr<ConnState> state, std::uint64_t code, std::string reason) {
  state->close_locally(code, std::move(reason));
  co_return;
}

asio::awaitable<QuicClose> closed_on_strand(std::shared_ptr<ConnState> state) {
  while (!state->close) co_await state->signal.next();
  co_return *state->close;
}

asio::awaitable<QuicConnection::Info> info_on_strand(std::shared_ptr<ConnState> state) {
  QuicConnection::Info info;
  info.handshake_completed = state->handshake_done;
  info.alpn = state->negotiated_alpn();
  info.remote = state->remote();
  // After a close the streams left keep their default values, as no more can be opened.
  if (!state->close) {
    info.bidi_streams_left = state->bidi_streams_left();
    info.uni_streams_left = state->uni_streams_left();
  }
  info.streams_accepted = state->streams_accepted;
  info.close = state->close;
  co_return info;
}

// Returns 0 at the end of the stream, and also at once for an empty buffer, so callers should pass
// room for at least one byte when they look for the end.
asio::awaitable<StreamResult<std::size_t>> read_on_strand(std::shared_ptr<ConnState> conn,
                                                          std::shared_ptr<StreamState> stream,
                                                          std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  while (stream->received_bytes == 0 && !stream->fin_received && !stream->read_error) co_await stream->signal.next();
  // Buffered bytes are delivered before the end or an error is told, so neither hides data that
  // has arrived.
  if (stream->received_bytes == 0) {
    if (stream->fin_received) co_return std::size_t{0};
    co_return std::unexpected(*stream->read_error);
  }
  std::size_t copied = 0;
  // With blocks of 5 and 4 bytes and room for 7, the first block is used up and popped, 2 bytes
  // come from the second, and received_front_at stays at 2 for the next read.
  while (copied < into.size() && !stream->received.empty()) {
    auto& front = stream->received.front();
    const std::size_t n = std::min(into.size() - copied, front.size() - stream->received_front_at);
    std::memcpy(into.data() + copied, front.data() + stream->received_front_at, n);
    copied += n;
    stream->received_front_at += n;
    if (stream->received_front_at == front.size()) {
      stream->received.pop_front();
      stream->received_front_at = 0;
    }
  }
  stream->received_bytes -= copied;
  // Credit is given for the bytes the reader took, not for those that arrived, so a slow reader
  // holds the peer back.
  conn->let_peer_send_more(*stream, copied);
  co_return copied;
}

// Returns when the bytes are queued, not when they are acknowledged. The window decides when a
// write may start, not its size: with a window of 100, 150 written and 40 acknowledged it waits
// (110); at 60 acknowledged it goes on (90), and 50 more bytes bring the total to 140.
asio::awaitable<StreamResult<void>> write_on_strand(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream,
                                                    std::span<const std::uint8_t> bytes) {
  while (!stream->write_error && stream->written - stream->acked >= stream->send_window) co_await stream->signal.next();
  if (stream->write_error) co_return std::unexpected(*stream->write_error);
  // Nothing may follow the end of the stream, so a write after shutdown() fails.
  if (stream->fin_queued) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  // Copied, so the caller's buffer need only last until the write has been awaited.
  stream->pending.insert(stream->pending.end(), bytes.begin(), bytes.end());
  stream->written += bytes.size();
  conn->post_flush();
  co_return StreamResult<void>();
}

asio::awaitable<StreamResult<void>> flush_on_strand(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream,
                                                    bool finish) {
  if (stream->write_error) co_return std::unexpected(*stream->write_error);
  // Set before the flush, so the end of the stream can go out with the data still pending.
  if (finish) stream->fin_queued = true;
  conn->flush();
  co_return StreamResult<void>();
}

asio::awaitable<void> reset_on_strand(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream,
                                      std::uint64_t code) {
  conn->reset_stream(*stream, code);
  co_return;
}

}  // namespace

asio::awaitable<ConnectResult> QuicStreamEndpoint::connect(udp::endpoint server, QuicStreamSettings settings,
                                                           PeerCertificateCheck check, std::string server_name) {
  // An awaitable does not run until it is awaited, so creating it here touches no shared state;
  // its body runs on the strand.
  auto body = connect_on_strand(impl_, server, std::move(settings), std::move(check), std::move(server_name));
  auto hop = on_strand(impl_->strand, std::move(body));
  co_return co_await std::move(hop);
}

asio::awaitable<ConnectResult> QuicStreamEndpoint::accept() {
  auto hop = on_strand(impl_->strand, accept_on_strand(impl_));
  co_return co_await std::move(hop);
}

asio::awaitable<void> QuicStreamEndpoint::close(std::uint64_t app_error_code, std::string reason) {
  auto body = close_endpoint_on_strand(impl_, app_error_code, std::move(reason));
  auto hop = on_strand(impl_->strand, std::move(body));
  co_await std::move(hop);
}

QuicConnection::QuicConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

QuicConnection::~QuicConnection() {
  // What the streams still carry is delivered first; then the connection closes.
  asio::post(state_->strand, [state = state_] {
    state->abandoned = true;
    state->close_when_done();
  });
}

asio::awaitable<std::expected<void, std::string>> QuicConnection::handshake() {
  auto hop = on_strand(state_->strand, handshake_on_strand(state_));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamOpenResult> QuicConnection::open_stream() {
  // Passes the public object, not just its state: each stream then owns the connection, whose
  // destructor cannot run while a stream is alive.
  auto hop = on_strand(state_->strand, open_on_strand(shared_from_this()));
  co_return co_await std::move(hop);
}

// Reads an atomic, so it needs no hop to the strand and can be asked outside a coroutine.
bool QuicConnection::has_ended() const { return state_->ended.load(std::memory_order_acquire); }

asio::awaitable<StreamOpenResult> QuicConnection::accept_stream() {
  auto hop = on_strand(state_->strand, accept_stream_on_strand(shared_from_this()));
  co_return co_await std::move(hop);
}

asio::awaitable<void> QuicConnection::close(std::uint64_t app_error_code, std::string reason) {
  auto body = close_on_strand(state_, app_error_code, std::move(reason));
  auto hop = on_strand(state_->strand, std::move(body));
  co_await std::move(hop);
}

asio::awaitable<QuicClose> QuicConnection::closed() {
  auto hop = on_strand(state_->strand, closed_on_strand(state_));
  co_return co_await std::move(hop);
}

asio::awaitable<QuicConnection::Info> QuicConnection::info() {
  auto hop = on_strand(state_->strand, info_on_strand(state_));
  co_return co_await std::move(hop);
}

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// The drop is posted before connection_ is released. If this stream was the connection's last
// owner, the connection's own closing work is posted afterwards and so runs after the drop.
QuicStream::~QuicStream() {
  auto conn = connection_->state();
  asio::post(conn->strand, [conn, stream = state_] { conn->drop_stream(*stream); });
}

std::int64_t QuicStream::id() const { return state_->id; }

// The buffer behind into is filled on the strand and must stay valid until the read has completed.
asio::awaitable<StreamResult<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> into) {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, read_on_strand(conn, state_, into));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> QuicStream::write(std::span<const std::uint8_t> bytes) {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, write_on_strand(conn, state_, bytes));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> QuicStream::flush() {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, flush_on_strand(conn, state_, false));
  co_return co_await std::move(hop);
}

// Ends the sending side only; reading does not look at fin_queued and goes on until the peer
// finishes.
asio::awaitable<StreamResult<void>> QuicStream::shutdown() {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, flush_on_strand(conn, state_, true));
  co_return co_await std::move(hop);
}

asio::awaitable<void> QuicStream::reset(std::uint64_t app_error_code) {
  auto conn = connection_->state();
  auto hop = on_strand(conn->strand, reset_on_strand(conn, state_, app_error_code));
  co_await std::move(hop);
}

}  // namespace venlox::core::net::quic
