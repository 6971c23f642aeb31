/*
 * Runs HTTP/3 requests as a client over QUIC connections that share one UDP socket. The endpoint's
 * receive loop takes in a datagram, finds the connection by its destination connection id and
 * hands the datagram over; the on_ hooks then file status, headers and body chunks in streams_
 * under the stream id. A caller connects, may wait for the handshake, submits, awaits the head and
 * pulls chunks, sleeping on a timer that notify() cancels when something has changed. An entry in
 * streams_ begins in submit() and ends when its body is read out, taken whole or abandoned, and
 * the keep-alive is on while entries remain. Nothing here locks, so the code counts on running on
 * the endpoint's strand.
 */
#include "venlox/core/net/quic/h3_client.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_id_key.hpp"

namespace venlox::core::net::quic {

namespace asio = boost::asio;

// ---- endpoint ----

QuicEndpoint::QuicEndpoint(Strand strand, udp::socket socket, bool ipv6)
    : strand_(std::move(strand)), ipv6_(ipv6), socket_(std::make_shared<udp::socket>(std::move(socket))) {
  boost::system::error_code ignored;
  local_ = socket_->local_endpoint(ignored);
}

QuicEndpoint::~QuicEndpoint() {
  boost::system::error_code ignored;
  // The receive loop owns the socket jointly but the endpoint only weakly, so this can run while a
  // receive is pending; closing aborts that receive and the loop ends.
  socket_->close(ignored);
}

std::expected<std::shared_ptr<QuicEndpoint>, std::string> QuicEndpoint::bind(Strand strand, bool ipv6) {
  boost::system::error_code error;
  udp::socket socket(strand);
  socket.open(ipv6 ? udp::v6() : udp::v4(), error);
  // Port 0 lets the system choose a free port; local_ then holds the one it chose.
  if (!error) socket.bind(udp::endpoint(ipv6 ? udp::v6() : udp::v4(), 0), error);
  if (error) return std::unexpected(error.message());
  auto endpoint = std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(strand), std::move(socket), ipv6));
  // Not possible in the constructor: weak_from_this() is empty until a shared_ptr owns the
  // endpoint.
  endpoint->start_receiving();
  return endpoint;
}

// The function shares the socket, not the endpoint. After rebind() an older sender still points at
// the closed socket, which is why migrate() is given a new one.
QuicH3Conn::SendDatagram QuicEndpoint::sender() {
  return [socket = socket_](const udp::endpoint& remote, std::span<const std::uint8_t> datagram) {
    boost::system::error_code ignored;  // a lost datagram is QUIC's to recover
    socket->send_to(asio::buffer(datagram.data(), datagram.size()), remote, 0, ignored);
  };
}

// Each loop is tied to the socket it was started with, so after rebind() the old loop ends with
// its own socket and a new one serves the new socket.
void QuicEndpoint::start_receiving() {
  asio::co_spawn(
      strand_,
      [weak = weak_from_this(), socket = socket_]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          udp::endpoint from;
          auto [error, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
          // A receive may already have completed when the socket is closed, so the open check ends
          // the loop in that case too.
          if (error == asio::error::operation_aborted || !socket->is_open()) co_return;
          if (error) continue;
          // Held for this one datagram and released before the next wait, so a waiting loop never
          // keeps the endpoint alive.
          auto self = weak.lock();
          if (!self) co_return;
          // A short QUIC header does not tell how long its connection id is, so the length this
          // client gives its own ids has to be passed in.
          const auto id = venlox::quic::destination_id({buffer.data(), n}, H3ClientConn::kSourceIdLength);
          if (!id) continue;
          auto it = self->routes_.find(connection_id_key(*id));
          if (it == self->routes_.end()) continue;
          auto conn = it->second;  // on_datagram may unroute it
          conn->on_datagram(from, {buffer.data(), n});
        }
      },
      asio::detached);
}

// One connection may stand under several ids. The table owns its connections, so a routed
// connection lives on without a caller holding it.
void QuicEndpoint::route(std::span<const std::uint8_t> id, std::shared_ptr<QuicH3Conn> conn) {
  routes_[connection_id_key(id)] = std::move(conn);
}

void QuicEndpoint::unroute(const QuicH3Conn* conn) {
  std::erase_if(routes_, [conn](const auto& entry) { return entry.second.get() == conn; });
}

// Moves the endpoint to a new local port. The new socket is opened and bound before the old one is
// touched, so a failure leaves the endpoint working as it was.
std::expected<void, std::string> QuicEndpoint::rebind() {
  boost::system::error_code error;
  udp::socket fresh(strand_);
  fresh.open(ipv6_ ? udp::v6() : udp::v4(), error);
  if (!error) fresh.bind(udp::endpoint(ipv6_ ? udp::v6() : udp::v4(), 0), error);
  if (error) return std::unexpected(error.message());
  socket_->close(error);
  socket_ = std::make_shared<udp::socket>(std::move(fresh));
  local_ = socket_->local_endpoint(error);
  start_receiving();
  std::vector<std::shared_ptr<QuicH3Conn>> moved;
  for (auto& [id, conn] : routes_) {
    // A connection with three ids turns up three times but must migrate once. Working from a
    // separate list also lets hooks add or drop routes while the connections move.
    if (std::find(moved.begin(), moved.end(), conn) == moved.end()) moved.push_back(conn);
  }
  // A connection that cannot take the new path (no spare connection ID, say) is closed
  // rather than left on a socket that no longer exists; the pool then replaces it.
  for (auto& conn : moved) {
    if (!conn->migrate(local_, sender())) conn->close(0, "");
  }
  return {};
}

// ---- client connection ----

H3ClientConn::H3ClientConn(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<const ServerVerifier> verifier,
                           std::string host)
    : QuicH3Client(endpoint->strand(), endpoint->sender()),
      endpoint_(std::move(endpoint)),
      verifier_(std::move(verifier)),
      host_(std::move(host)) {}

bool H3ClientConn::server_chain_accepted(const std::vector<crypto::Bytes>& chain) {
  return server_certificate_accepted(*verifier_, chain, host_);
}

// Returns once the first flight has been flushed, with the handshake still open; wait_handshake()
// tells how it ends.
std::expected<std::shared_ptr<H3ClientConn>, std::string> H3ClientConn::connect(
    std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<const ServerVerifier> verifier, std::string host,
    const udp::endpoint& server, bool try_early_data, std::shared_ptr<TlsSessionCache> sessions) {
  auto self = std::shared_ptr<H3ClientConn>(new H3ClientConn(endpoint, std::move(verifier), host));
  auto source_id = self->start_client({host, endpoint->local(), server, try_early_data, std::move(sessions)});
  if (!source_id) return std::unexpected(source_id.error());
  // Routed before the flush, since the server's reply is addressed to this id and would be dropped
  // without an entry.
  endpoint->route(*source_id, self);
  self->flush();
  if (self->is_closed()) return std::unexpected(self->close_reason().value_or("QUIC connect failed"));
  return self;
}

void H3ClientConn::notify() {
  // Cancelling completes each wait, and the woken coroutines test their own condition again. They
  // resume later, not inside cancel(), so the list does not change under this loop.
  for (auto* timer : waiters_) timer->cancel();
}

namespace {

// A waiter's timer is listed for notify() exactly while the waiting frame holds it: a wait
// that ends by an exception or by its frame being destroyed unlists it as well, so a later
// notify() never touches a timer that is gone.
class ListedWaiter {
 public:
  ListedWaiter(std::vector<asio::steady_timer*>& waiters, asio::steady_timer& timer) : waiters_(waiters), timer_(&timer) {
    waiters_.push_back(timer_);
  }
  ~ListedWaiter() { std::erase(waiters_, timer_); }
  // A copy would unlist the timer while the original is still waiting on it.
  ListedWaiter(const ListedWaiter&) = delete;
  ListedWaiter& operator=(const ListedWaiter&) = delete;

 private:
  std::vector<asio::steady_timer*>& waiters_;
  asio::steady_timer* timer_;
};

}  // namespace

// Gives true once ready() holds and false at the deadline. The condition is tested first, so a
// result that is already there counts even when the deadline has passed.
template <class Ready>
asio::awaitable<bool> H3ClientConn::wait_until(Ready ready, std::chrono::steady_clock::time_point deadline,
                                               std::optional<std::int64_t> watched) {
  auto self = shared_from_this();  // the waiter list outlives the wait
  while (!ready()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // With a watched stream the sleep is cut into pieces of at most kPeerCheck, so a silent server
    // is noticed long before a distant deadline.
    asio::steady_timer timer(executor(), watched ? std::min(deadline, now + kPeerCheck) : deadline);
    // Declared after the timer, so it is destroyed first and the list never holds a destroyed
    // timer.
    const ListedWaiter listed(waiters_, timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!watched || ready()) continue;
    auto it = streams_.find(*watched);
    // Closing fails the open streams through on_closed(), so the waiter gets kPeerGone as its
    // error instead of a timeout.
    if (it != streams_.end() && peer_gone_since(it->second.submitted)) close(0, kPeerGone);
  }
  co_return true;
}

bool H3ClientConn::peer_gone_since(std::uint64_t since) const {
  // Before the handshake is done, silence is left to the deadline of wait_handshake().
  if (!handshake_done() || is_closed()) return false;
  return peer_silent_since(since, kPeerSilenceLimit);
}

// Has to follow every insertion into or removal from streams_, as the setting depends on whether
// the map is empty.
void H3ClientConn::update_keep_alive() {
  if (is_closed()) return;
  set_keep_alive(streams_.empty() ? std::nullopt : std::optional<std::chrono::nanoseconds>(kKeepAlive));
}

asio::awaitable<std::expected<void, std::string>> H3ClientConn::wait_handshake(
    std::chrono::steady_clock::time_point deadline) {
  auto self = std::static_pointer_cast<H3ClientConn>(shared_from_this());
  auto handshake_settled = [&] { return handshake_done() || is_closed(); };
  const bool settled = co_await wait_until(handshake_settled, deadline);
  if (!settled) co_return std::unexpected(std::string("deadline has elapsed"));
  // Tested after the wait, so a connection that finished its handshake and has closed since counts
  // as failed.
  if (is_closed()) co_return std::unexpected(close_reason().value_or("connection closed"));
  co_return std::expected<void, std::string>{};
}

// Each error return comes before an entry in streams_ is made, so a caller given H3NotSent has
// nothing to abandon.
std::expected<std::int64_t, H3NotSent> H3ClientConn::submit(const HttpRequest& request, const UrlParts& url,
                                                            const crypto::Bytes& body) {
  if (is_closed()) return std::unexpected(H3NotSent{close_reason().value_or("connection closed")});
  if (!session_ready()) return std::unexpected(H3NotSent{"no HTTP/3 session"});
  venlox::quic::RequestFields fields;
  // Host example.org with port 8443 gives "example.org:8443"; with the scheme's default port it
  // gives just "example.org".
  const std::string authority = url.default_port || !url.port ? url.host : url.host + ":" + std::to_string(*url.port);
  // HTTP/3 requires the pseudo-header fields to come before the regular ones.
  fields.emplace_back(":method", request.method);
  fields.emplace_back(":scheme", url.scheme);
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", url.path_and_query);
  // HTTP/3 forbids connection-specific fields; host is replaced by :authority, and content-length
  // is worked out from the body below.
  static constexpr std::string_view kNotCarried[] = {"host", "upgrade", "connection", "keep-alive", "proxy-connection",
                                                     "transfer-encoding", "content-length"};
  for (const auto& [name, value] : request.headers) {
    // HTTP/3 field names must be lower case, and the list above is compared in that form.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(std::begin(kNotCarried), std::end(kNotCarried), lower) != std::end(kNotCarried)) continue;
    fields.emplace_back(std::move(lower), value);
  }
  // An empty POST still says "content-length: 0", while an empty GET carries no length.
  if (!body.empty() || request.method == "POST" || request.method == "PUT") {
    fields.emplace_back("content-length", std::to_string(body.size()));
  }
  auto stream_id = submit_request(fields, body);
  if (!stream_id) return std::unexpected(H3NotSent{std::move(stream_id.error())});
  // Made before the flush, because the hooks ignore streams without an entry. The time is what
  // peer_gone_since() measures silence from.
  streams_[*stream_id].submitted = quic_now();
  update_keep_alive();
  flush();
  return *stream_id;
}

asio::awaitable<std::expected<H3ResponseHead, std::string>> H3ClientConn::response_head(
    std::int64_t stream_id, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto settled = [&] {
    // Looked up anew on each test, since the entry can be erased while the coroutine sleeps.
    auto it = streams_.find(stream_id);
    return it == streams_.end() || it->second.head_done || it->second.error.has_value();
  };
  if (!co_await wait_until(settled, deadline, stream_id)) co_return std::unexpected(std::string("response timed out"));
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) co_return std::unexpected(std::string("stream closed"));
  // A head that arrived before the stream failed is still returned; the error then comes out of
  // next_chunk().
  if (!it->second.head_done) co_return std::unexpected(*it->second.error);
  co_return H3ResponseHead{it->second.status, it->second.headers};
}

// Yields a chunk, an empty optional at the end of the body, or an error. Buffered chunks go first:
// with two chunks and then a failure, two calls return data and the third the error.
asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> H3ClientConn::next_chunk(
    std::int64_t stream_id, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto settled = [&] {
    auto it = streams_.find(stream_id);
    return it == streams_.end() || !it->second.chunks.empty() || it->second.ended || it->second.error.has_value();
  };
  if (!co_await wait_until(settled, deadline, stream_id)) {
    co_return std::unexpected(BodyError{BodyError::Kind::TimedOut, "HTTP/3 body read timed out"});
  }
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) co_return std::optional<crypto::Bytes>{};
  Stream& stream = it->second;
  if (!stream.chunks.empty()) {
    crypto::Bytes chunk = std::move(stream.chunks.front());
    stream.chunks.pop_front();
    consume(stream_id, chunk.size());  // the reader took it: the server may send more
    co_return std::optional<crypto::Bytes>(std::move(chunk));
  }
  if (stream.error) {
    std::string text = "HTTP/3 body: " + *stream.error;
    // The error is told once; with the entry gone, a later call reports the end.
    streams_.erase(it);
    update_keep_alive();
    co_return std::unexpected(BodyError{BodyError::Kind::Other, std::move(text)});
  }
  streams_.erase(it);
  update_keep_alive();
  co_return std::optional<crypto::Bytes>{};
}

// Never waits. A refusal changes nothing, so the caller can go on with next_chunk(): chunks of 600
// and 500 bytes against a limit of 1000 stay queued. A finished empty body gives an empty deque,
// not nullopt.
std::optional<std::deque<crypto::Bytes>> H3ClientConn::take_whole_body(std::int64_t stream_id, std::size_t limit) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || !it->second.ended || it->second.error) return std::nullopt;
  std::size_t total = 0;
  for (const auto& chunk : it->second.chunks) total += chunk.size();
  if (total > limit) return std::nullopt;
  std::deque<crypto::Bytes> chunks = std::move(it->second.chunks);
  streams_.erase(it);
  update_keep_alive();
  consume(stream_id, total);  // the reader took it all
  return chunks;
}

void H3ClientConn::abandon(std::int64_t stream_id) {
  // A second call, or one after the body was read to its end, finds no entry and cancels nothing.
  if (streams_.erase(stream_id) == 0 || is_closed()) return;
  update_keep_alive();
  cancel_request(stream_id);
  flush();
}

void H3ClientConn::on_handshake_completed() {
  QuicH3Client::on_handshake_completed();
  notify();
}

void H3ClientConn::on_early_data_rejected() {
  QuicH3Client::on_early_data_rejected();
  for (auto& [id, stream] : streams_) {
    // An error already recorded is kept, and a stream that has ended keeps its answer.
    if (!stream.ended && !stream.error) stream.error = "early data rejected";
  }
  notify();
}

void H3ClientConn::on_new_source_id(std::span<const std::uint8_t> id) {
  // The server may address the connection by this id from now on, so it needs a route as well.
  if (auto endpoint = endpoint_.lock()) endpoint->route(id, shared_from_this());
}

void H3ClientConn::on_closed() {
  for (auto& [id, stream] : streams_) {
    if (!stream.ended && !stream.error) stream.error = close_reason().value_or("connection closed");
  }
  notify();
  // Leave the endpoint's table after the current datagram has been handled.
  asio::post(executor(), [weak_endpoint = endpoint_, self = shared_from_this()] {
    if (auto endpoint = weak_endpoint.lock()) endpoint->unroute(self.get());
  });
}

void H3ClientConn::on_header(std::int64_t stream_id, std::string_view name, std::string_view value) {
  auto it = streams_.find(stream_id);
  // Fields that come after the final head, such as trailers, are dropped.
  if (it == streams_.end() || it->second.head_done) return;
  if (name == ":status") {
    std::uint16_t status = 0;
    // Text that is not a number leaves the status at 0.
    std::from_chars(value.data(), value.data() + value.size(), status);
    it->second.status = status;
  } else if (!name.starts_with(':')) {
    it->second.headers.emplace_back(std::string(name), std::string(value));
  }
}

void H3ClientConn::on_end_headers(std::int64_t stream_id, bool fin) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  // For a 103 followed by a 200, the fields of the 103 are cleared here and head_done waits for
  // the 200.
  if (it->second.status >= 100 && it->second.status < 200) {  // an interim head: wait for the final one
    it->second.status = 0;
    it->second.headers.clear();
    return;
  }
  it->second.head_done = true;
  if (fin) it->second.ended = true;
  notify();
}

void H3ClientConn::on_body(std::int64_t stream_id, std::span<const std::uint8_t> data) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    // Data for an abandoned stream is still credited, or it would go on using up the connection's
    // receive window. For a live stream the credit waits until the reader takes the chunk, which
    // holds a fast server back.
    consume(stream_id, data.size());
    return;
  }
  it->second.chunks.emplace_back(data.begin(), data.end());
  notify();
}

void H3ClientConn::on_end_stream(std::int64_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it != streams_.end()) it->second.ended = true;
  // A caller that got its answer usually sends its next request at once; that packet
  // carries the acknowledgement.
  hold_acknowledgement();
  notify();
}

void H3ClientConn::on_stream_close(std::int64_t stream_id, std::uint64_t app_error_code) {
  QuicH3Client::on_stream_close(stream_id, app_error_code);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  // Closing after a complete answer is no error; the entry stays so that its chunks can still be
  // read.
  if (!it->second.ended && !it->second.error) {
    it->second.error = "stream closed with error code " + std::to_string(app_error_code);
  }
  notify();
}

}  // namespace venlox::core::net::quic
