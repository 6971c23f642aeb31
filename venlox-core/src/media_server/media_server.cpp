#include "venlox/core/media_server/media_server.hpp"

#include <sys/socket.h>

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

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/media_server/serve_media.hpp"
#include "venlox/core/state.hpp"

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

constexpr auto kDrainCheck = std::chrono::milliseconds(5);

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

// Sends the newest pending frame of each track whenever there is one; never reads. Ends
// at the first failed send, or when the server stops (a waiting or stuck send included).
asio::awaitable<void> frame_socket_pump(std::shared_ptr<MediaServerSlots> slots, websocket::stream<beast::tcp_stream> socket) {
  auto subscriber = std::make_shared<FrameSubscriber>(co_await asio::this_coro::executor);
  FrameSubscription subscription(slots->video_sinks, subscriber);
  while (!slots->shutdown.notified()) {
    auto wake_call = subscriber->wait() || slots->shutdown.wait();
    if ((co_await std::move(wake_call)).index() == 1) co_return;
    for (const FrameMessage& message : subscriber->take_all()) {
      auto write_call = socket.async_write(asio::buffer(*message), tuple_awaitable) || slots->shutdown.wait();
      auto written = co_await std::move(write_call);
      if (written.index() == 1 || std::get<0>(std::get<0>(written))) co_return;
    }
  }
}

// The token first (403 without an upgrade), then the library's own upgrade checks; the
// upgraded socket, or none when it was refused.
asio::awaitable<std::optional<websocket::stream<beast::tcp_stream>>> upgrade_frame_socket(
    std::shared_ptr<AppState> state, std::string token, beast::tcp_stream stream, http::request<http::empty_body> request) {
  auto token_call = check_media_token(*state, token);
  if (!co_await std::move(token_call)) {
    auto refusal = empty_answer(http::status::forbidden, request.version(), false);
    (void)co_await http::async_write(stream, refusal, tuple_awaitable);
    co_return std::nullopt;
  }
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
// connection cannot carry another request.
asio::awaitable<bool> write_media_answer(beast::tcp_stream& stream, MediaAnswer answer, bool head_only) {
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
  auto [head_error, head_size] = co_await http::async_write_header(stream, serializer, tuple_awaitable);
  if (head_error) co_return false;
  if (head_only || !answer.body) co_return answer.head.keep_alive();
  std::uint64_t left = answer.body_length;
  while (left > 0) {
    auto [error, block] = co_await answer.body->async_receive(tuple_awaitable);
    if (error) co_return false;  // a chunk failed its check: the transfer breaks off
    const std::size_t length = std::min<std::uint64_t>(left, block.end - block.begin);
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(block.chunk.data() + block.begin, length), tuple_awaitable);
    if (write_error) co_return false;
    left -= length;
  }
  co_return answer.head.keep_alive();
}

asio::awaitable<void> serve_connection(std::shared_ptr<AppState> state, std::shared_ptr<ServerRun> run, tcp::socket socket) {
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
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (!slots->shutdown.notified()) {
    http::request_parser<http::empty_body> parser;
    stream.expires_after(kRequestHeaderWait);
    auto read = co_await (http::async_read(stream, buffer, parser, tuple_awaitable) || slots->shutdown.wait());
    if (read.index() == 1) co_return;
    if (std::get<0>(std::get<0>(read))) co_return;
    stream.expires_never();
    http::request<http::empty_body> request = parser.release();
    const bool keep_alive = request.keep_alive();
    const Route route = route_of(request.target());
    if (route.kind == RouteKind::frame_socket) {
      // Upgraded or refused, the socket leaves the HTTP loop: a stop ends its pump but does
      // not wait for it.
      counted.end();
      auto upgrade = upgrade_frame_socket(state, route.token, std::move(stream), std::move(request));
      auto socket = co_await std::move(upgrade);
      if (!socket) co_return;
      auto pump = frame_socket_pump(std::move(slots), std::move(*socket));
      co_await std::move(pump);
      co_return;
    }
    bool carry_on = keep_alive;
    if (route.kind == RouteKind::none) {
      auto answer = empty_answer(http::status::not_found, request.version(), keep_alive);
      auto [error, n] = co_await http::async_write(stream, answer, tuple_awaitable);
      carry_on = carry_on && !error;
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      auto answer = empty_answer(http::status::method_not_allowed, request.version(), keep_alive);
      answer.set(http::field::allow, "GET, HEAD");
      auto [error, n] = co_await http::async_write(stream, answer, tuple_awaitable);
      carry_on = carry_on && !error;
    } else {
      auto media_call = serve_media(state, route.token, route.hash, request.base());
      MediaAnswer answer = co_await std::move(media_call);
      answer.head.version(request.version());
      answer.head.keep_alive(keep_alive);
      auto write_call = write_media_answer(stream, std::move(answer), request.method() == http::verb::head);
      // Written first: a request that closes its connection still gets its answer.
      const bool reusable = co_await std::move(write_call);
      carry_on = carry_on && reusable;
    }
    if (!carry_on) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> media_server_serve_task(std::shared_ptr<AppState> state, tcp::acceptor acceptor) {
  auto slots = media_server_slots(*state);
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
    auto connection = serve_connection(state, run, std::move(socket));
    asio::co_spawn(executor, std::move(connection), asio::detached);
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
  TaskHandle handle = spawn_task(state->executor(), std::move(serve));
  co_await media_server_slots(*state)->port.set(bound.port());
  co_return handle;
}

void stop_media_server(AppState& state) { media_server_slots(state)->shutdown.notify_all(); }

}  // namespace venlox::core
