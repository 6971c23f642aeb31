/*
 * Answers HTTP/3 requests on a loopback UDP port, with the QUIC work on one thread and the
 * handlers on another executor. A datagram is matched to its connection by destination ID, or
 * starts a new one. The connection gathers each stream's request and, when the stream ends, hands
 * it over; the reply is posted back and finds its stream by number. Routes, held datagrams and
 * exchanges belong to the HTTP/3 thread once it runs and have no lock, so other threads must post
 * to its io_context instead of touching them.
 */
#include "h3_listener.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "venlox/quic/quic_h3_conn.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
using venlox::quic::QuicH3Conn;
using venlox::quic::SocketAddress;
using venlox::quic::quic_random;
using venlox::quic::udp;

namespace {

// Packets with a short header do not say how long their destination ID is, so the decoder has to
// be told. The IDs this server gives out must therefore have this length.
constexpr std::size_t kServerIdLength = 18;
// QUIC needs TLS 1.3 and has no use for its middlebox compatibility mode, so both older versions
// and that mode are off.
constexpr const char* kServerPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// IDs are raw bytes that may include zeros, so the key is built from a range and not as a C
// string.
std::string id_key(const std::uint8_t* data, std::size_t length) { return std::string(data, data + length); }

// What the listener shares with its connections.
struct TlsShared {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  // Frees what was made and skips the rest, so start can return at the first setup step that
  // fails.
  ~TlsShared() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (ticket_key.data) gnutls_free(ticket_key.data);
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
  }
};

class H3ServerConn;

// A request read off a stream, on its way to the handlers' thread.
struct H3Exchange {
  Request request;
  // Whether the headers came in before the handshake was complete; a 425 is given to such requests
  // alone.
  bool early = false;
  std::chrono::system_clock::time_point received;
};

// What comes back: the answer (none: reset the stream, as a drop control asks) and how much
// of its body to send before stalling.
struct H3Reply {
  std::optional<Response> response;
  std::optional<std::size_t> stall_after;
};

// The way replies come back from the handlers' thread: closed before the HTTP/3 thread's
// io_context goes, so a late reply is dropped instead of being posted to nothing.
struct H3ReturnPath {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  template <class Handler>
  void post(Handler handler) {
    // The lock covers the check and the post together. Otherwise close could come between them and
    // the io_context be gone when the post reaches it. Posting just queues the handler, so it does
    // not run under the lock.
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::move(handler));
  }
  void close() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }
};

}  // namespace

// HTTP/3 is served on a thread of its own: a request that takes long (a big world write, a
// slow sanitized build) must not keep the QUIC connections from acknowledging packets,
// retransmitting and answering pings, or the client gives the connection up. Requests are
// answered on the handlers' thread (`work`), in the order their streams ended, and their
// replies come back here to be sent.
struct H3Listener::Impl {
  Impl(asio::any_io_executor work, RequestPipeline& pipeline, ServerState& state)
      : work(std::move(work)), socket(io), pipeline(pipeline), state(state) {
    replies->io = &io;
  }
  // Declared first so that it is destroyed after the socket and the work guard that use it.
  asio::io_context io;
  // Keeps run() from returning while nothing is pending; stop_serving lets go of it.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  std::thread thread;
  asio::any_io_executor work;
  // Shared with the requests under way, which may outlive this object.
  std::shared_ptr<H3ReturnPath> replies = std::make_shared<H3ReturnPath>();
  udp::socket socket;
  RequestPipeline& pipeline;
  ServerState& state;
  TlsShared tls;
  udp::endpoint local;
  // A connection has an entry for each ID it can be reached by, and the entries share its
  // ownership.
  std::map<std::string, std::shared_ptr<QuicH3Conn>> routes;
  bool stopped = false;
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
  udp::endpoint from;
  // Datagrams of new connections held back while a too_early control waits (by the
  // client's first destination ID), and the IDs already let through.
  std::map<std::string, std::vector<std::pair<udp::endpoint, std::vector<std::uint8_t>>>> held_back;
  std::set<std::string> released;

  void receive();
  void accept(const udp::endpoint& from, std::span<const std::uint8_t> datagram);
  // Runs the exchange on the handlers' thread; `deliver` gets the reply back on this one.
  template <class Deliver>
  void hand_over(H3Exchange exchange, Deliver deliver);
  // A connection with three IDs gets three close calls, so close has to bear being repeated. The
  // copy keeps the connections alive and the loop valid while entries go.
  void close_all() {
    auto open = routes;  // closing unroutes
    for (auto& [id, conn] : open) conn->close(0, "closed by the testbed");
  }
  // The flag comes first so that a pending receive or timer does not start new work. The
  // connections close before the socket does, while their last packets can still be sent. Giving
  // up the guard lets run() return once the remaining handlers are done. Running this twice, by
  // stop and then the destructor, does no more than the first time.
  void stop_serving() {
    stopped = true;
    close_all();
    boost::system::error_code ignored;
    socket.close(ignored);
    keep_running.reset();
  }
  // The flag is read for each datagram, so a change takes effect in open connections too. A failed
  // send is ignored: to QUIC it is a lost packet, which it recovers from itself.
  QuicH3Conn::SendDatagram sender() {
    return [this](const udp::endpoint& remote, std::span<const std::uint8_t> datagram) {
      if (state.drop_udp) return;  // black-holed in both directions
      boost::system::error_code ignored;
      socket.send_to(asio::buffer(datagram.data(), datagram.size()), remote, 0, ignored);
    };
  }
  void unroute(const QuicH3Conn* conn) {
    std::erase_if(routes, [conn](const auto& entry) { return entry.second.get() == conn; });
  }
};

namespace {

class H3ServerConn final : public QuicH3Conn {
 public:
  // Built in two steps because setup calls shared_from_this, which needs a shared_ptr to own the
  // object already. A failed setup has added no route, so there is nothing to take back.
  static std::shared_ptr<H3ServerConn> accept(H3Listener::Impl& listener, const udp::endpoint& from,
                                              const ngtcp2_pkt_hd& hd) {
    auto self = std::shared_ptr<H3ServerConn>(new H3ServerConn(listener));
    if (!self->setup(from, hd)) return nullptr;
    return self;
  }

 private:
  explicit H3ServerConn(H3Listener::Impl& listener)
      : QuicH3Conn(listener.io.get_executor(), listener.sender()), listener_(listener) {}

  // Lives from the first header until the stream closes. Map nodes do not move, so pointers into
  // body_out stay good while other streams come and go.
  struct Exchange {
    Request request;
    bool early = false;
    std::chrono::system_clock::time_point received;
    std::string body_out;
    std::optional<std::size_t> stall_after;  // send this many body bytes, then nothing
    // Set once read_body has handed out the body, or the part before a stall.
    bool given = false;
  };

  bool setup(const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
    auto& tls = listener_.tls;
    // Without the flag GnuTLS turns early data down, and the client has to send its request again
    // after the handshake.
    const unsigned early = listener_.state.refuse_early_data ? 0 : GNUTLS_ENABLE_EARLY_DATA;
    // QUIC does not use TLS's EndOfEarlyData message, hence the last flag. The ticket key is the
    // listener's, shared by its connections, so a ticket from one can resume in another, as 0-RTT
    // requires.
    if (gnutls_init(&tls_, GNUTLS_SERVER | early | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(tls_, kServerPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls.credentials) != 0 ||
        gnutls_session_ticket_enable_server(tls_, &tls.ticket_key) != 0) {
      return false;
    }
    gnutls_anti_replay_enable(tls_, tls.anti_replay);
    // QUIC fixes the ticket's early-data size at this value and limits the amount by its own flow
    // control.
    gnutls_record_set_max_early_data_size(tls_, 0xffffffffu);
    // The ngtcp2 crypto callbacks get a TLS session and find the connection through this pointer.
    gnutls_session_set_ptr(tls_, &conn_ref_);
    // The bare protocol name without a length byte, so the size is 2. With the mandatory flag, a
    // client that shares no protocol fails the handshake.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);

    ngtcp2_cid scid;
    scid.datalen = kServerIdLength;
    quic_random({scid.data, scid.datalen});
    SocketAddress local = SocketAddress::from(listener_.local);
    SocketAddress remote = SocketAddress::from(from);
    ngtcp2_path path{local.addr(), remote.addr(), nullptr};
    ngtcp2_callbacks callbacks = base_callbacks();
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_rx_key = on_rx_key;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, path);
    // A client can have 100 requests open at first.
    params.initial_max_streams_bidi = 100;
    // The client compares this with the ID it first chose and gives up the connection when it is
    // absent or different.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                               this) != 0) {
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    // Two routes from the start: the client addresses the ID it made up until it has seen the
    // server's. Without the second route, a further packet of its first flight would look like
    // another new connection.
    listener_.routes[id_key(scid.data, scid.datalen)] = shared_from_this();
    listener_.routes[id_key(hd.dcid.data, hd.dcid.datalen)] = shared_from_this();
    return true;
  }

  // The HTTP/3 session starts with the 1-RTT keys; stream data that came earlier (0-RTT)
  // waits in the connection until then.
  static int on_rx_key(ngtcp2_conn*, ngtcp2_encryption_level level, void* user) {
    auto* self = static_cast<H3ServerConn*>(static_cast<QuicH3Conn*>(user));
    // The check on h3_ keeps a second call from starting another session; a failure here ends the
    // handshake.
    if (level == NGTCP2_ENCRYPTION_LEVEL_1RTT && !self->h3_ && !self->start_h3_session(true)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // Clients may switch to such an ID at any time, and a datagram for an ID without a route is not
  // matched to this connection.
  void on_new_source_id(std::span<const std::uint8_t> id) override {
    listener_.routes[id_key(id.data(), id.size())] = shared_from_this();
  }

  void on_closed() override {
    // Posted, not done at once: the connection may still be in one of its own methods, and
    // unrouting can drop the last reference to it. The captured pointer keeps it alive until the
    // routes are gone.
    asio::post(executor(), [self = shared_from_this(), &listener = listener_] { listener.unroute(self.get()); });
  }

  void on_begin_headers(std::int64_t stream_id) override {
    Exchange& exchange = exchanges_[stream_id];
    exchange.request.transport = Transport::h3;
    // Settled now, since the handshake may be complete by the time the request is handled.
    exchange.early = ngtcp2_conn_get_handshake_completed(conn_) == 0;
    exchange.received = std::chrono::system_clock::now();
    const char* group = gnutls_group_get_name(gnutls_group_get(tls_));
    exchange.request.tls_group = group ? group : "";
  }

  void on_header(std::int64_t stream_id, std::string_view name, std::string_view value) override {
    auto it = exchanges_.find(stream_id);
    if (it == exchanges_.end()) return;
    Request& request = it->second.request;
    if (name == ":method") {
      request.method = value;
    } else if (name == ":path") {
      // "/a/b?x=1" gives the path "/a/b" and the query "x=1". Without a question mark the whole
      // value is the path and the query is left alone.
      const auto question = value.find('?');
      request.path = std::string(value.substr(0, question));
      if (question != std::string_view::npos) request.query = std::string(value.substr(question + 1));
    } else if (!name.starts_with(':')) {
      request.headers.emplace_back(std::string(name), std::string(value));
    }
  }

  void on_body(std::int64_t stream_id, std::span<const std::uint8_t> data) override {
    auto it = exchanges_.find(stream_id);
    if (it != exchanges_.end()) it->second.request.body.append(data.begin(), data.end());
    // Done even when the exchange is gone: the bytes still count against QUIC flow control, and
    // unreported ones would in time leave the client unable to send.
    consume(stream_id, data.size());
  }

  void on_end_stream(std::int64_t stream_id) override {
    auto it = exchanges_.find(stream_id);
    if (it == exchanges_.end()) return;
    Exchange& exchange = it->second;
    // The client may reset the stream while the reply is awaited, which erases the exchange:
    // the request travels on by value, and the reply finds its stream again by id.
    H3Exchange handed{.request = std::move(exchange.request), .early = exchange.early, .received = exchange.received};
    // Weak, so that a slow handler does not keep a closed connection alive; its reply is then
    // dropped.
    std::weak_ptr<H3ServerConn> conn = std::static_pointer_cast<H3ServerConn>(shared_from_this());
    listener_.hand_over(std::move(handed), [conn, stream_id](H3Reply reply) {
      if (auto self = conn.lock()) self->deliver(stream_id, std::move(reply));
    });
    // The answer's packet carries the request's acknowledgement.
    hold_acknowledgement();
  }

  // Frees the body as well, so nothing may send from it after this.
  void on_stream_close(std::int64_t stream_id, std::uint64_t) override { exchanges_.erase(stream_id); }

 public:
  void deliver(std::int64_t stream_id, H3Reply reply) {
    // The connection may have closed or the client reset the stream while the handler ran; the
    // reply then has nowhere to go.
    if (is_closed() || !exchanges_.contains(stream_id)) return;
    // Set before the response is submitted, because read_body looks at it as soon as packets are
    // written.
    exchanges_.at(stream_id).stall_after = reply.stall_after;
    if (!reply.response) {  // a drop control: reset the stream instead of answering
      // This code tells the client that the request was not processed. The flush is needed to send
      // the reset, which is otherwise just queued.
      ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, NGHTTP3_H3_REQUEST_REJECTED);
      flush();
      return;
    }
    submit_response(stream_id, std::move(*reply.response));
  }

 private:
  void submit_response(std::int64_t stream_id, Response response) {
    Exchange& exchange = exchanges_.at(stream_id);
    // These statuses have no body: one that a handler set is dropped and the length told is 0,
    // whatever the response declares.
    const bool bodiless = response.status == 204 || response.status == 304;
    exchange.body_out = bodiless ? std::string() : std::move(response.body);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    fields.emplace_back("server", "venlox-testbed");
    if (!response.content_type.empty()) fields.emplace_back("content-type", response.content_type);
    // HTTP/3 field names must be lower case; a client treats others as malformed.
    for (const auto& [name, value] : response.headers) fields.emplace_back(to_lower(name), value);
    if (bodiless || !response.length_untold) {
      // A declared length wins over the real one: 500 declared for 20 bytes tells 500, and the
      // stream ends after 20.
      const std::uint64_t told = bodiless ? 0 : response.declared_length.value_or(exchange.body_out.size());
      fields.emplace_back("content-length", std::to_string(told));
    }
    // The entries point into fields, so fields must be complete before this and stay untouched
    // until the submit, where nghttp3 makes its own copies.
    std::vector<nghttp3_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<const uint8_t*>(name.data()), reinterpret_cast<const uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    const nghttp3_data_reader reader = body_reader();
    nghttp3_conn_submit_response(h3_, stream_id, nva.data(), nva.size(), &reader);
    flush();
  }

  // Hands out the body in one piece and returns how many entries of vec it filled. A body of 1000
  // bytes goes as 1000 with the end flag. With a stall after 300, the first call gives 300 without
  // the flag and later ones report that they would block, so the stream stays open.
  nghttp3_ssize read_body(std::int64_t stream_id, nghttp3_vec* vec, std::size_t, std::uint32_t* flags) override {
    auto it = exchanges_.find(stream_id);
    if (it == exchanges_.end()) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    Exchange& exchange = it->second;
    if (exchange.given) {
      if (exchange.stall_after) return NGHTTP3_ERR_WOULDBLOCK;  // stalled for good
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    exchange.given = true;
    std::size_t length = exchange.body_out.size();
    if (exchange.stall_after) {
      // A stall point past the end sends the whole body but still leaves the stream unfinished.
      length = std::min(length, *exchange.stall_after);
    } else {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
    }
    // With a stall at 0 the client gets the headers and no body byte; an empty body without a
    // stall just ends.
    if (length == 0) return exchange.stall_after ? NGHTTP3_ERR_WOULDBLOCK : 0;
    // nghttp3 reads straight from body_out, which must stay unchanged until the stream closes.
    vec[0].base = reinterpret_cast<uint8_t*>(exchange.body_out.data());
    vec[0].len = length;
    return 1;
  }

  static std::string to_lower(std::string s) {
    // The cast matters for bytes above 127, which std::tolower must not get as negative numbers.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Not owned: the listener has to outlive its connections.
  H3Listener::Impl& listener_;
  std::map<std::int64_t, Exchange> exchanges_;
};

// Zero tells GnuTLS that the entry was new, so it refuses no early data as a replay, and nothing
// is recorded.
int accept_any_replay_entry(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; }

// On the handlers' thread: the HTTP/3-only controls (425 for early data, a stalled body),
// then the pipeline every transport shares.
asio::awaitable<H3Reply> h3_reply(RequestPipeline& pipeline, ServerState& state, H3Exchange exchange) {
  H3Reply reply;
  Request& request = exchange.request;
  auto& controls = state.controls;
  // The order of the tests matters: take uses the control up, so it must not be reached by a
  // request that came too late or by one to the test controls themselves.
  if (exchange.early && request.path.rfind("/_test/", 0) != 0 &&
      controls.take(ControlKind::too_early, request)) {
    reply.response = error_response(425, "too_early");
    // The request does not reach the pipeline, so it is logged here.
    state.request_log.append(request,
                             LoggedExchange{.received = exchange.received, .status = 425, .controls = {"too_early"}});
    co_return reply;
  }
  if (auto stall = controls.take(ControlKind::stall_body, request)) {
    reply.stall_after = stall->stall_after_bytes;
  }
  reply.response = co_await pipeline.answer(request, exchange.received);
  co_return reply;
}

}  // namespace

template <class Deliver>
void H3Listener::Impl::hand_over(H3Exchange exchange, Deliver deliver) {
  // Nothing of the listener itself is taken along: it may be gone by the time this runs.
  asio::post(work, [work = work, &pipeline = pipeline, &state = state, replies = replies,
                    exchange = std::move(exchange), deliver = std::move(deliver)]() mutable {
    auto replying = h3_reply(pipeline, state, std::move(exchange));
    auto send_back = [replies, deliver = std::move(deliver)](std::exception_ptr failed, H3Reply reply) mutable {
      // A handler that throws becomes a 500 without a stall, so the client still gets an answer.
      if (failed) reply = H3Reply{.response = error_response(500, "internal_error"), .stall_after = std::nullopt};
      replies->post([deliver = std::move(deliver), reply = std::move(reply)]() mutable { deliver(std::move(reply)); });
    };
    asio::co_spawn(work, std::move(replying), std::move(send_back));
  });
}

void H3Listener::Impl::receive() {
  // One receive is pending at a time, and all share this buffer and sender address. Whatever
  // accept wants to keep beyond its return has to be copied.
  socket.async_receive_from(asio::buffer(buffer), from,
                            [this](const boost::system::error_code& error, std::size_t n) {
                              if (error == asio::error::operation_aborted || stopped) return;
                              // While datagrams are dropped the loop goes on, so connections work
                              // again once the flag is cleared. Errors other than an abort do not
                              // end it either.
                              if (!error && !state.drop_udp) accept(from, {buffer.data(), n});
                              receive();
                            });
}

void H3Listener::Impl::accept(const udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kServerIdLength) != 0) return;
  auto it = routes.find(id_key(vc.dcid, vc.dcidlen));
  if (it != routes.end()) {
    // A reference of its own, since handling the datagram can change the routes.
    auto conn = it->second;
    conn->on_datagram(from, datagram);
    return;
  }
  const std::string first_id = id_key(vc.dcid, vc.dcidlen);
  // Later datagrams of a held connection join it in the order they arrived.
  if (auto held = held_back.find(first_id); held != held_back.end()) {
    held->second.emplace_back(from, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    return;
  }
  ngtcp2_pkt_hd hd;
  // Stops datagrams that cannot open a connection, such as late ones for a connection already
  // unrouted.
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  // A 425 needs a request that really travels as early data: while a too_early control
  // waits, a new connection's datagrams are held back a moment so the client's 0-RTT
  // request is on its way before the handshake can complete.
  if (state.controls.pending(ControlKind::too_early) && !released.contains(first_id)) {
    held_back[first_id].emplace_back(from, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    // The handler holds the timer, which would otherwise be destroyed and cancelled on return.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([this, timer, first_id](const boost::system::error_code& error) {
      // The entry goes and the ID is marked before anything is replayed; otherwise accept would
      // put the datagrams back or hold them for another 50 ms. The first one then opens the
      // connection and the others find its route.
      auto held = std::move(held_back[first_id]);
      held_back.erase(first_id);
      released.insert(first_id);
      if (error || stopped) return;
      for (auto& [sender, bytes] : held) accept(sender, bytes);
    });
    return;
  }
  auto conn = H3ServerConn::accept(*this, from, hd);
  // Setup used just the header; the same datagram carries the client's TLS hello and must be fed
  // in too.
  if (conn) conn->on_datagram(from, datagram);
}

std::expected<std::unique_ptr<H3Listener>, std::string> H3Listener::start(asio::io_context& io, std::uint16_t port,
                                                                         const TlsIdentity& identity,
                                                                         RequestPipeline& pipeline, ServerState& state) {
  // The caller's io_context serves the handlers only; the listener runs its own for QUIC.
  auto impl = std::make_unique<Impl>(io.get_executor(), pipeline, state);
  boost::system::error_code error;
  const udp::endpoint local(asio::ip::make_address("127.0.0.1"), port);
  impl->socket.open(udp::v4(), error);
  if (!error) impl->socket.bind(local, error);
  if (error) return std::unexpected("binding UDP port " + std::to_string(port) + ": " + error.message());
  // Read back from the socket, so with port 0 it holds the port the system chose.
  impl->local = impl->socket.local_endpoint(error);

  auto& tls = impl->tls;
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.certificate_pem.data())),
                            static_cast<unsigned>(identity.certificate_pem.size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(identity.private_key_pem.data()),
                           static_cast<unsigned>(identity.private_key_pem.size())};
  if (gnutls_certificate_allocate_credentials(&tls.credentials) != 0 ||
      gnutls_certificate_set_x509_key_mem(tls.credentials, &cert, &key, GNUTLS_X509_FMT_PEM) != 0 ||
      gnutls_session_ticket_key_generate(&tls.ticket_key) != 0 || gnutls_anti_replay_init(&tls.anti_replay) != 0) {
    return std::unexpected(std::string("setting up TLS for HTTP/3"));
  }
  gnutls_anti_replay_set_add_function(tls.anti_replay, accept_any_replay_entry);
  gnutls_anti_replay_set_ptr(tls.anti_replay, nullptr);
  // Queued before the thread starts, so the socket is not used from two threads. The Impl is on
  // the heap and keeps its address when the pointer moves on.
  impl->receive();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<H3Listener>(new H3Listener(std::move(impl)));
}

H3Listener::H3Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

H3Listener::~H3Listener() {
  // Closed first, so that a late reply is not posted to an io_context about to go. The thread is
  // joined before the Impl is destroyed; if stop already let it finish, the posted handler does
  // not run and the join returns at once. Must not run on the HTTP/3 thread, which cannot join
  // itself.
  impl_->replies->close();
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stop_serving();
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

void H3Listener::close_connections() {
  // On the HTTP/3 thread itself waiting would block the very handler waited for.
  if (impl_->io.get_executor().running_in_this_thread()) return impl_->close_all();
  // Shared, because the posted handler may run after the wait has given up.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl_->io, [impl = impl_.get(), closed] {
    impl->close_all();
    closed->set_value();
  });
  // The caller (a control) answers once the connections are closed; a listener that is
  // shutting down may not get to it.
  done.wait_for(std::chrono::seconds(5));
}

bool H3Listener::connections_quiet(std::chrono::nanoseconds margin) {
  auto quiet_all = [impl = impl_.get(), margin] {
    // True when there are no connections at all.
    return std::ranges::all_of(impl->routes, [margin](const auto& route) { return route.second->only_idle_due(margin); });
  };
  if (impl_->io.get_executor().running_in_this_thread()) return quiet_all();
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  asio::post(impl_->io, [quiet_all, answer] { answer->set_value(quiet_all()); });
  // No answer in time counts as not quiet; the status is checked first because get would wait
  // without limit.
  return answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready && answered.get();
}

// Returns without waiting for the connections to close; the destructor joins the thread.
void H3Listener::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop_serving(); });
}

}  // namespace venlox::testbed
