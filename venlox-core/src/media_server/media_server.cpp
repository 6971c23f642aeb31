#include "venlox/core/media_server/media_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/media_server/serve_media.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kMediaSendBuffer = 262'144;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr auto kRequestHeaderWait = std::chrono::seconds(60);
constexpr std::size_t kFrameMessageLimit = 64ull << 20;
constexpr std::size_t kFrameSocketBuffer = 128 * 1024;
// What is read and dropped of a request's unread bytes before its connection closes.
constexpr std::uint64_t kUnreadRequestDrain = 8ull << 20;
constexpr auto kUnreadRequestWait = std::chrono::seconds(2);

constexpr auto kDrainCheck = std::chrono::milliseconds(5);
// How long the unlock's end waits for the connections it cut off to let their sockets go.
constexpr auto kLeaseCloseWait = std::chrono::seconds(1);

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The open connections of one server run, so that a stop can wait for the answers in flight.
// Only a counter: a connection may end while the runtime is being torn down, when nothing
// may be signalled any more.
struct ServerRun {
  std::atomic<int> open{0};

  // Checked every few milliseconds; only a stop waits here, and only for answers in flight.
  asio::awaitable<void> wait_until_drained() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (open.load() > 0) {
      pause.expires_after(kDrainCheck);
      (void)co_await pause.async_wait(tuple_awaitable);
    }
  }
};

enum class RouteKind { media, frame_socket, none };
struct Route {
  RouteKind kind = RouteKind::none;
  std::string token;
  std::string hash;
};

// A path segment with its %XX escapes decoded; none for a broken escape.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const auto escaped = api::hex_decode(segment.substr(i + 1, 2));
    if (!escaped) return std::nullopt;
    out.push_back(static_cast<char>(escaped->front()));
    i += 2;
  }
  return out;
}

// "/{token}/{hash}" and "/ws/screenshare/{token}"; everything else has no route.
Route route_of(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) return {};
  std::vector<std::string> segments;
  std::string_view rest = target.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    auto decoded = decode_segment(rest.substr(0, slash));
    if (!decoded || decoded->empty()) return {};
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (segments.size() == 3 && segments[0] == "ws" && segments[1] == "screenshare")
    return {RouteKind::frame_socket, std::move(segments[2]), {}};
  if (segments.size() == 2) return {RouteKind::media, std::move(segments[0]), std::move(segments[1])};
  return {};
}

http::response<http::empty_body> empty_answer(http::status status, unsigned version, bool keep_alive) {
  http::response<http::empty_body> answer{status, version};
  answer.set(http::field::content_length, "0");
  answer.keep_alive(keep_alive);
  return answer;
}

// A socket's subscription to the hub, for as long as its pump runs (however it ends).
class FrameSubscription {
 public:
  FrameSubscription(std::shared_ptr<FrameHub> hub, std::shared_ptr<FrameSubscriber> subscriber)
      : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {
    hub_->subscribe(subscriber_);
  }
  FrameSubscription(const FrameSubscription&) = delete;
  FrameSubscription& operator=(const FrameSubscription&) = delete;
  ~FrameSubscription() { hub_->unsubscribe(subscriber_.get()); }

 private:
  std::shared_ptr<FrameHub> hub_;
  std::shared_ptr<FrameSubscriber> subscriber_;
};

// Closes a connection without sending what the system still holds for it: a reset instead
// of the rest of a body the page may no longer see.
void cut_off(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Sends the newest pending frame of each track whenever there is one; never reads. Ends
// at the first failed send, when the server stops, or when the unlock ends (a waiting or
// stuck send included); the unlock's end cuts the socket off.
asio::awaitable<void> frame_socket_pump(std::shared_ptr<MediaServerSlots> slots, std::shared_ptr<MediaLease> lease,
                                        websocket::stream<beast::tcp_stream> socket) {
  auto subscriber = std::make_shared<FrameSubscriber>(co_await asio::this_coro::executor);
  FrameSubscription subscription(slots->video_sinks, subscriber);
  while (!slots->shutdown.notified() && !lease->ended()) {
    auto wake_call = subscriber->wait() || slots->shutdown.wait() || lease->wait();
    if ((co_await std::move(wake_call)).index() != 0) break;
    bool failed = false;
    for (const FrameMessage& message : subscriber->take_all()) {
      auto write_call = socket.async_write(asio::buffer(*message), tuple_awaitable) || slots->shutdown.wait() || lease->wait();
      auto written = co_await std::move(write_call);
      failed = written.index() != 0 || std::get<0>(std::get<0>(written));
      if (failed) break;
    }
    if (failed) break;
  }
  if (lease->ended()) cut_off(beast::get_lowest_layer(socket).socket());
}

// Upgrades the socket (the token and the Origin were checked before); the upgraded socket,
// or none when the library's own upgrade checks refused it.
asio::awaitable<std::optional<websocket::stream<beast::tcp_stream>>> upgrade_frame_socket(
    beast::tcp_stream stream, http::request<http::empty_body> request) {
  websocket::stream<beast::tcp_stream> socket(std::move(stream));
  socket.read_message_max(kFrameMessageLimit);
  socket.write_buffer_bytes(kFrameSocketBuffer);
  socket.binary(true);
  // One frame of video is one WebSocket frame.
  socket.auto_fragment(false);
  auto [accept_error] = co_await socket.async_accept(request, tuple_awaitable);
  if (accept_error) co_return std::nullopt;
  co_return std::optional(std::move(socket));
}

// Writes the head and then exactly the body's length from the region job; false when the
// connection cannot carry another request. The lease's end breaks off every wait.
asio::awaitable<bool> write_media_answer(beast::tcp_stream& stream, MediaAnswer answer, bool head_only,
                                         MediaLease& lease) {
  struct ChannelCloser {
    std::shared_ptr<MediaBodyChannel> body;
    ~ChannelCloser() {
      // Cancelling wakes a job waiting on a full channel; closing fails its later sends.
      if (body) {
        body->cancel();
        body->close();
      }
    }
  } closer{answer.body};
  http::response_serializer<http::empty_body> serializer(answer.head);
  auto head_call = http::async_write_header(stream, serializer, tuple_awaitable) || lease.wait();
  auto head = co_await std::move(head_call);
  if (head.index() != 0 || std::get<0>(std::get<0>(head))) co_return false;
  if (head_only || !answer.body) co_return answer.head.keep_alive();
  std::uint64_t left = answer.body_length;
  while (left > 0) {
    auto receive_call = answer.body->async_receive(tuple_awaitable) || lease.wait();
    auto received = co_await std::move(receive_call);
    if (received.index() != 0) co_return false;
    auto [error, block] = std::move(std::get<0>(received));
    if (error) co_return false;  // a chunk failed its check: the transfer breaks off
    const std::size_t length = std::min<std::uint64_t>(left, block.end - block.begin);
    auto write_call =
        asio::async_write(stream, asio::buffer(block.chunk.data() + block.begin, length), tuple_awaitable) || lease.wait();
    auto written = co_await std::move(write_call);
    if (written.index() != 0 || std::get<0>(std::get<0>(written))) co_return false;
    left -= length;
  }
  co_return answer.head.keep_alive();
}

// The status a request gets before any route is looked at, when it is refused: a Host
// other than the server's own address (a name rebound to the loopback address) is no
// request for this server; an Origin other than the window's page is a page that must not
// see the answer. A request without an Origin comes from no page, or from an element of
// the window's page (an image, a video) that sends none.
std::optional<http::status> refusal_before_route(const http::request<http::empty_body>& request,
                                                 std::string_view authority) {
  const auto host = request.find(http::field::host);
  if (request.count(http::field::host) != 1 || host->value() != authority) return http::status::misdirected_request;
  const auto origin = request.find(http::field::origin);
  if (origin != request.end() && (request.count(http::field::origin) != 1 || origin->value() != kWindowPageOrigin))
    return http::status::forbidden;
  return std::nullopt;
}

// A request the parser refused still gets a status: 431 for a head past the limit, 400 for
// the rest. None when the connection ended or timed out before a whole head arrived.
std::optional<http::status> status_for_unread_request(const error_code& error) {
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

// Ends a connection after an answer whose request left bytes unread (a body the server
// does not take, a head it could not read): the sending half closes, then what the client
// still sends is read and dropped, up to a bound in size and time, so that unread bytes do
// not turn the close into a reset that would discard the answer before the client read it.
asio::awaitable<void> close_after_unread_request(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16'384> dropped{};
  std::uint64_t total = 0;
  while (total < kUnreadRequestDrain) {
    stream.expires_after(kUnreadRequestWait);
    auto [error, n] = co_await stream.async_read_some(asio::buffer(dropped), tuple_awaitable);
    if (error) break;
    total += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<AppState> state, std::shared_ptr<ServerRun> run, tcp::socket socket,
                                       std::string authority) {
  // Counted among the open connections until the answers end (or the socket is upgraded).
  struct Counted {
    std::shared_ptr<ServerRun> run;
    void end() {
      if (run) run->open.fetch_sub(1);
      run = nullptr;
    }
    ~Counted() { end(); }
  } counted{std::move(run)};
  auto slots = media_server_slots(*state);
  // Taken before any of its requests is checked against the token; marked closed however the
  // connection ends (after the socket below is gone).
  auto lease = take_media_lease(*slots, co_await asio::this_coro::executor);
  struct ClosedMark {
    std::shared_ptr<MediaLease> lease;
    ~ClosedMark() { lease->mark_closed(); }
  } closed_mark{lease};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (!slots->shutdown.notified() && !lease->ended()) {
    http::request_parser<http::empty_body> parser;
    // No body is ever read, so its announced length is no reason to refuse the head.
    parser.body_limit(boost::none);
    stream.expires_after(kRequestHeaderWait);
    auto read_call = http::async_read_header(stream, buffer, parser, tuple_awaitable) || slots->shutdown.wait() || lease->wait();
    auto read = co_await std::move(read_call);
    if (read.index() != 0) break;
    stream.expires_never();
    if (const error_code error = std::get<0>(std::get<0>(read)); error) {
      if (const auto status = status_for_unread_request(error)) {
        auto answer = empty_answer(*status, 11, false);
        (void)co_await http::async_write(stream, answer, tuple_awaitable);
        co_await close_after_unread_request(stream);
      }
      co_return;
    }
    http::request<http::empty_body> request = parser.release();
    // A body is never read: its request is answered and the connection ends.
    const bool unread_body = !parser.is_done();
    const bool keep_alive = request.keep_alive() && !unread_body;
    const bool reading = request.method() == http::verb::get || request.method() == http::verb::head;
    const Route route = route_of(request.target());
    std::optional<http::status> refusal = refusal_before_route(request, authority);
    if (!refusal && route.kind == RouteKind::none) refusal = http::status::not_found;
    if (!refusal && !reading) refusal = http::status::method_not_allowed;
    if (!refusal && unread_body) refusal = http::status::bad_request;
    if (!refusal && route.kind == RouteKind::frame_socket) {
      auto token_call = check_media_token(*state, route.token);
      if (!co_await std::move(token_call)) refusal = http::status::forbidden;
    }
    if (refusal) {
      auto answer = empty_answer(*refusal, request.version(), keep_alive);
      if (*refusal == http::status::method_not_allowed) answer.set(http::field::allow, "GET, HEAD");
      auto [error, n] = co_await http::async_write(stream, answer, tuple_awaitable);
      if (unread_body) {
        co_await close_after_unread_request(stream);
        co_return;
      }
      if (error || !keep_alive) break;
      continue;
    }
    if (route.kind == RouteKind::frame_socket) {
      // Upgraded or refused, the socket leaves the HTTP loop: a stop ends its pump but does
      // not wait for it.
      counted.end();
      lease->use_for(MediaLease::Use::frames);
      auto upgrade = upgrade_frame_socket(std::move(stream), std::move(request));
      auto upgraded = co_await std::move(upgrade);
      if (!upgraded) co_return;
      auto pump = frame_socket_pump(std::move(slots), std::move(lease), std::move(*upgraded));
      co_await std::move(pump);
      co_return;
    }
    lease->use_for(MediaLease::Use::answering);
    auto media_call = serve_media(state, route.token, route.hash, request.base(), lease);
    MediaAnswer answer = co_await std::move(media_call);
    answer.head.version(request.version());
    answer.head.keep_alive(keep_alive);
    auto write_call = write_media_answer(stream, std::move(answer), request.method() == http::verb::head, *lease);
    // Written first: a request that closes its connection still gets its answer.
    const bool reusable = co_await std::move(write_call);
    lease->use_for(MediaLease::Use::idle);
    if (!keep_alive || !reusable) break;
  }
  if (lease->ended()) {
    cut_off(stream.socket());
    co_return;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> media_server_serve_task(std::shared_ptr<AppState> state, tcp::acceptor acceptor) {
  auto slots = media_server_slots(*state);
  // The Host the addresses name: the address and port the server listens on.
  error_code unknown;
  const tcp::endpoint bound = acceptor.local_endpoint(unknown);
  const std::string address = bound.address().to_string();
  const std::string authority = bound.address().is_v6() ? fmt::format("[{}]:{}", address, bound.port())
                                                        : fmt::format("{}:{}", address, bound.port());
  auto run = std::make_shared<ServerRun>();
  auto executor = co_await asio::this_coro::executor;
  while (!slots->shutdown.notified()) {
    auto accepted = co_await (acceptor.async_accept(tuple_awaitable) || slots->shutdown.wait());
    if (accepted.index() == 1) break;
    auto [error, socket] = std::move(std::get<0>(accepted));
    if (error == asio::error::operation_aborted && slots->shutdown.notified()) break;
    if (error) {
      diag_logf("[media_server] accept: {}", error.message());
      asio::steady_timer pause(executor, kAcceptRetryPause);
      (void)co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    const int send_buffer = kMediaSendBuffer;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
      diag_logf("[media_server] SO_SNDBUF: {}", io_error_text(errno));
    // A head and the last piece of a range go out at once instead of waiting for the
    // page's delayed acknowledgement.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    run->open.fetch_add(1);
    // A connection runs on a strand of its own: its writes and reads are joins with the
    // shutdown and the lease (`||`), and a join must not see its operations end on other
    // threads before it is launched (see await_join); on the strand it cannot.
    auto connection = serve_connection(state, run, std::move(socket), authority);
    asio::co_spawn(asio::make_strand(executor), std::move(connection), asio::detached);
  }
  error_code ignored;
  acceptor.close(ignored);
  co_await run->wait_until_drained();
}

// A failure that ends serving is logged once; the server is not started again.
asio::awaitable<void> serve_until_stopped(std::shared_ptr<AppState> state, std::shared_ptr<tcp::acceptor> listener) {
  try {
    auto task = media_server_serve_task(state, std::move(*listener));
    co_await std::move(task);
  } catch (const std::exception& e) {
    diag_logf("[media_server] serving exited: {}", e.what());
  }
}

}  // namespace

std::shared_ptr<MediaServerSlots> media_server_slots(AppState& state) { return session_slots_of<MediaServerSlots>(state); }

std::shared_ptr<MediaLease> take_media_lease(MediaServerSlots& slots, asio::any_io_executor executor) {
  auto lease = std::make_shared<MediaLease>(std::move(executor));
  std::lock_guard lock(slots.leases_mutex);
  std::erase_if(slots.leases, [](const std::weak_ptr<MediaLease>& held) { return held.expired(); });
  slots.leases.push_back(lease);
  return lease;
}

EndedLeases end_media_leases(MediaServerSlots& slots) {
  std::vector<std::weak_ptr<MediaLease>> open;
  {
    std::lock_guard lock(slots.leases_mutex);
    open.swap(slots.leases);
  }
  EndedLeases ended;
  for (const auto& held : open) {
    const auto lease = held.lock();
    if (!lease) continue;
    ended.answers += lease->use() == MediaLease::Use::answering;
    ended.frame_sockets += lease->use() == MediaLease::Use::frames;
    lease->end();
    ended.leases.push_back(lease);
  }
  return ended;
}

asio::awaitable<void> end_media_access(AppState& state) {
  // The token first: a connection whose lease is taken after the leases below were ended
  // meets no token to pass.
  const auto began = std::chrono::steady_clock::now();
  co_await state.account().media_token.set(std::nullopt);
  const EndedLeases ended = end_media_leases(*media_server_slots(state));
  // The lock answers once the sockets are gone: a page reading on after it gets nothing.
  asio::steady_timer deadline(co_await asio::this_coro::executor, kLeaseCloseWait);
  bool waited_out = false;
  for (const auto& lease : ended.leases) {
    if (waited_out) break;
    auto closed_call = lease->wait_closed() || deadline.async_wait(tuple_awaitable);
    waited_out = (co_await std::move(closed_call)).index() == 1;
  }
  const auto still_closing =
      std::count_if(ended.leases.begin(), ended.leases.end(), [](const auto& lease) { return !lease->closed(); });
  // How long the cut took is logged so a slow close shows in a user's log, not only in a bench.
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  diag_logf("[media_server] the unlock ended: {} {} in flight and {} {} closed in {} ms", ended.answers,
            ended.answers == 1 ? "answer" : "answers", ended.frame_sockets,
            ended.frame_sockets == 1 ? "frame socket" : "frame sockets", took_ms);
  if (still_closing > 0) diag_logf("[media_server] {} connection(s) still closing after the unlock ended", still_closing);
}

asio::awaitable<std::optional<TaskHandle>> start_media_server(std::shared_ptr<AppState> state, std::string address) {
  error_code error;
  tcp::acceptor acceptor(state->executor());
  const auto ip = asio::ip::make_address(address, error);
  tcp::endpoint bound;
  if (!error) {
    const tcp::endpoint endpoint(ip, 0);
    if (!acceptor.open(endpoint.protocol(), error) && !acceptor.bind(endpoint, error) &&
        !acceptor.listen(asio::socket_base::max_listen_connections, error))
      bound = acceptor.local_endpoint(error);
  }
  if (error) {
    diag_logf("[setup] failed to spawn media server: {}", error.message());
    co_return std::nullopt;
  }
  auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
  std::function<asio::awaitable<void>()> serve = [state, listener] { return serve_until_stopped(state, listener); };
  // The accepting loop joins each accept with the shutdown (`||`) on a strand, where the
  // join cannot see both end on other threads before it is launched (see await_join).
  TaskHandle handle = spawn_task(asio::make_strand(state->executor()), std::move(serve));
  co_await media_server_slots(*state)->port.set(bound.port());
  co_return handle;
}

void stop_media_server(AppState& state) { media_server_slots(state)->shutdown.notify_all(); }

}  // namespace venlox::core
