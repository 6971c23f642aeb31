/*
 * Opens a WebSocket to the room server over plain TCP or TLS and carries whole binary messages
 * both ways as coroutines. connect runs its stages in a fixed order under one deadline (header
 * check, name lookup, TCP, TLS for wss, WebSocket upgrade) and stores the finished stream in Impl.
 * The other methods pick the stream out of Impl's variant and hand it to templates shared by both
 * kinds. send and close take turns through a one-slot channel; recv takes no lock, so a read can
 * wait while messages are written. Failures come back as LivekitError values, but recv reports an
 * ended connection as an empty optional.
 */
#include "venlox/livekit/signal_socket.hpp"

#include <array>
#include <variant>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "venlox/tls/tls_config.hpp"

namespace venlox::livekit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// The room server's signalling compresses no messages (the socket never offers
// permessage-deflate), so the streams are made without the compressor: its code would
// only be compiled, for each stream, and never run.
using PlainWs = websocket::stream<beast::tcp_stream, false>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>, false>;

// Accepts visible ASCII without HTTP separators, so a colon, space or line break cannot end the
// name early and begin another header. "X-Room" passes; "X Room", "X:Room" and an empty name do
// not.
bool header_name_valid(const std::string& name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Refuses control characters except tab, above all CR and LF, which would start a new header line.
// An empty value passes, and so do bytes from 0x80 up, because they are compared as unsigned char.
bool header_value_valid(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The errors that read_on reports as the end of the connection rather than as a failure.
// operation_aborted is among them because a read pending when abort() closes the socket completes
// with it; stream_truncated is a TLS peer that dropped TCP without its closing alert.
bool means_connection_gone(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

// Gives a time-out its own kind, so a caller can tell it from other connection failures without
// reading the text.
LivekitError connection_error(std::string what, const error_code& ec) {
  if (ec == beast::error::timeout) return LivekitError{LivekitError::Kind::timeout, what + ": timed out", std::nullopt};
  return LivekitError{LivekitError::Kind::connection, what + ": " + ec.message(), std::nullopt};
}

// A stream whose deadline ran out may report the cancellation rather than the time-out.
LivekitError past_deadline(LivekitError error, std::chrono::steady_clock::time_point deadline) {
  // Only the general connection kind is relabelled: an HTTP refusal that arrives late keeps its
  // kind and status. The message text stays as it was.
  if (error.kind == LivekitError::Kind::connection && std::chrono::steady_clock::now() >= deadline) {
    error.kind = LivekitError::Kind::timeout;
  }
  return error;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// What a socket keeps for its whole life. Members are destroyed in reverse order, so the TLS
// stream in ws goes before the ssl context it was made from; keep ssl declared first.
struct SignalSocket::Impl {
  explicit Impl(asio::any_io_executor executor) : write_lock(executor, 1) {}
  std::optional<asio::ssl::context> ssl;
  // Empty until connect has finished the upgrade, then one of the two stream kinds for good.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Holds one token while a message is being written: writers queue on it.
  asio::experimental::channel<void(error_code)> write_lock;
  // Used by recv alone; read_on clears it before each read.
  beast::flat_buffer buffer;
};

namespace {

// Must run before the handshake, since the decorator adds the caller's headers to the upgrade
// request.
template <class Ws>
void prepare(Ws& ws, const SignalOptions& options) {
  // A larger incoming message fails the read with message_too_big, which read_on turns into a
  // signalling error.
  ws.read_message_max(kMaxSignalMessage);
  ws.binary(true);
  // The decorator stays in the stream, so it owns a copy of the headers rather than pointing into
  // options. set() replaces a field of the same name, so the last of two duplicates wins.
  auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
}

template <class Ws>
asio::awaitable<std::expected<void, LivekitError>> upgrade(Ws& ws, const SignalTarget& target) {
  // An IPv6 host is stored without brackets and needs them back here, or its colons would run into
  // the port: "::1" with port 7880 becomes "[::1]:7880". The port is written even when it is the
  // scheme's default.
  const std::string host_header = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                                  ":" + std::to_string(target.port);
  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
  // The server answered with something other than an upgrade. The status goes into the error as a
  // number as well as text, and at most 200 bytes of the body are quoted.
  if (ec == websocket::error::upgrade_declined) {
    const int status = static_cast<int>(response.result_int());
    std::string text = "room server refused the connection with HTTP " + std::to_string(status);
    if (!response.body().empty()) text += ": " + response.body().substr(0, 200);
    co_return std::unexpected(LivekitError{LivekitError::Kind::http_status, std::move(text), status});
  }
  if (ec) co_return std::unexpected(connection_error("signalling handshake failed", ec));
  co_return std::expected<void, LivekitError>{};
}

// The handshake over a connected (and for wss, encrypted) stream; the connect's deadline
// stops applying once it is through.
template <class Ws>
asio::awaitable<std::expected<void, LivekitError>> open_websocket(Ws& ws, const SignalTarget& target,
                                                                  const SignalOptions& options) {
  prepare(ws, options);
  auto handshake = upgrade(ws, target);
  auto upgraded = co_await std::move(handshake);
  // The expiry set in connect would otherwise stay on the TCP stream and end a later read or write
  // once that moment passed.
  if (upgraded) beast::get_lowest_layer(ws).expires_never();
  co_return upgraded;
}

// The buffer only points at message, so the caller must keep the string alive until the write
// completes; send does, by holding it in its own coroutine frame.
template <class Ws>
asio::awaitable<std::expected<void, LivekitError>> write_on(Ws& ws, const std::string& message) {
  error_code ec;
  co_await ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connection_error("signalling send failed", ec));
  co_return std::expected<void, LivekitError>{};
}

// Waits for the next binary message. It yields the bytes, an empty optional when the connection
// has ended, or an error for anything else.
template <class Ws>
asio::awaitable<std::expected<std::optional<std::string>, LivekitError>> read_on(Ws& ws, beast::flat_buffer& buffer) {
  for (;;) {
    // async_read appends to the buffer, so without this a message would begin with the bytes of
    // the one before it, or of a skipped text message.
    buffer.clear();
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (means_connection_gone(ec)) co_return std::optional<std::string>{};
      if (ec == websocket::error::message_too_big) {
        co_return std::unexpected(LivekitError{LivekitError::Kind::signalling, "signalling message over 4 MiB", std::nullopt});
      }
      co_return std::unexpected(connection_error("signalling receive failed", ec));
    }
    // Pings are answered by the WebSocket layer itself; text messages carry nothing for us.
    if (!ws.got_binary()) continue;
    const auto data = buffer.cdata();
    co_return std::optional<std::string>(std::string(static_cast<const char*>(data.data()), data.size()));
  }
}

// The outcome lands in ec and is dropped: close has no result to report it in, and redirect_error
// keeps it from being thrown.
template <class Ws>
asio::awaitable<void> close_on(Ws& ws) {
  error_code ec;
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

SignalSocket::SignalSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the unique_ptr's Impl needs the complete type.
SignalSocket::~SignalSocket() = default;

// The arguments are taken by value so that they live in the coroutine frame across every
// suspension. On an early return the local impl and streams are destroyed, which closes whatever
// was opened.
asio::awaitable<std::expected<std::unique_ptr<SignalSocket>, LivekitError>> SignalSocket::connect(
    asio::any_io_executor executor, SignalTarget target, SignalOptions options) {
  using Result = std::expected<std::unique_ptr<SignalSocket>, LivekitError>;
  // Bad headers are refused before any network work begins.
  for (const auto& [name, value] : options.headers) {
    if (!header_name_valid(name)) co_return std::unexpected(LivekitError{LivekitError::Kind::request, "bad header name", std::nullopt});
    if (!header_value_valid(value)) co_return std::unexpected(LivekitError{LivekitError::Kind::request, "bad header value", std::nullopt});
  }
  // A fixed point in time rather than a limit per stage: with a timeout of 10 s, a lookup that
  // takes 3 s leaves 7 s for TCP, TLS and the upgrade together.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto impl = std::make_unique<Impl>(executor);

  // The resolver has no deadline of its own: a timer cancels it when the connect's time is up.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
  // Shared with the timer's handler, which may still run after this coroutine has moved on or
  // ended.
  auto resolve_timed_out = std::make_shared<bool>(false);
  asio::steady_timer resolve_limit(executor, deadline);
  resolve_limit.async_wait([resolver, resolve_timed_out](error_code wait_error) {
    // Cancelling the timer also calls this handler, with an error; the flag must stay false then.
    if (wait_error) return;
    *resolve_timed_out = true;
    resolver->cancel();
  });
  error_code ec;
  auto endpoints = co_await resolver->async_resolve(target.host, std::to_string(target.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  resolve_limit.cancel();
  // Tested before ec, because a lookup cancelled by the timer reports operation_aborted and would
  // otherwise be returned as a connection error.
  if (*resolve_timed_out) {
    co_return std::unexpected(LivekitError{LivekitError::Kind::timeout, "signalling connect timed out", std::nullopt});
  }
  if (ec) co_return std::unexpected(connection_error("could not resolve " + target.host, ec));
  if (endpoints.empty()) {
    co_return std::unexpected(LivekitError{LivekitError::Kind::connection, "could not resolve to any address", std::nullopt});
  }
  // The lookup can finish after the deadline but before the timer's handler has run, which leaves
  // the flag false.
  if (std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(LivekitError{LivekitError::Kind::timeout, "signalling connect timed out", std::nullopt});
  }

  beast::tcp_stream tcp(executor);
  // This one expiry covers the TCP connect, the TLS handshake and the upgrade, until
  // open_websocket lifts it.
  tcp.expires_at(deadline);
  co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(past_deadline(connection_error("could not connect to " + target.host, ec), deadline));

  if (target.tls) {
    const std::array versions{tls::TlsVersion::Tls13, tls::TlsVersion::Tls12};
    impl->ssl.emplace(tls::tls_client_config(versions).release());
    // A tls_setup function replaces the defaults in the other branch entirely: it gets the native
    // context and the host, and trust and verification are then its own to set.
    if (options.tls_setup) {
      options.tls_setup(impl->ssl->native_handle(), target.host);
    } else {
      impl->ssl->set_default_verify_paths();
      impl->ssl->set_verify_mode(asio::ssl::verify_peer);
      impl->ssl->set_verify_callback(asio::ssl::host_name_verification(target.host));
    }
    // The context must be fully set up by now, since a TLS session takes over its settings when it
    // is created.
    auto ws = std::make_unique<TlsWs>(std::move(tcp), *impl->ssl);
    // Server name indication carries DNS names only, so an IP literal is left out. It belongs in
    // the client's first message and so must be set before the handshake.
    if (!is_ip_literal(target.host)) SSL_set_tlsext_host_name(ws->next_layer().native_handle(), target.host.c_str());
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(past_deadline(connection_error("TLS handshake with " + target.host + " failed", ec), deadline));
    auto opening = open_websocket(*ws, target, options);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(past_deadline(opened.error(), deadline));
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(std::move(tcp));
    auto opening = open_websocket(*ws, target, options);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(past_deadline(opened.error(), deadline));
    impl->ws = std::move(ws);
  }
  co_return Result(std::unique_ptr<SignalSocket>(new SignalSocket(std::move(impl))));
}

asio::awaitable<std::expected<void, LivekitError>> SignalSocket::send(std::string message) {
  // The same limit that prepare sets for reading, checked before queueing for the write slot.
  if (message.size() > kMaxSignalMessage) {
    co_return std::unexpected(LivekitError{LivekitError::Kind::request, "signalling message over 4 MiB", std::nullopt});
  }
  error_code ec;
  const error_code no_error;
  // The channel holds one token, so a second writer waits here until the first takes its token
  // back. The WebSocket stream allows only one write at a time.
  co_await impl_->write_lock.async_send(no_error, asio::redirect_error(asio::use_awaitable, ec));
  // This stays the result when the variant holds no stream.
  std::expected<void, LivekitError> result =
      std::unexpected(LivekitError{LivekitError::Kind::closed, "signalling connection closed", std::nullopt});
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    auto write = write_on(**plain, message);
    result = co_await std::move(write);
  } else if (auto* secure = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) {
    auto write = write_on(**secure, message);
    result = co_await std::move(write);
  }
  // Takes the token back and lets the next writer in. A failed write gets here too, since write_on
  // returns its error instead of throwing.
  impl_->write_lock.try_receive([](error_code) {});
  co_return result;
}

// Call it from one place at a time: the read buffer is shared, and the stream allows only one read
// in progress.
asio::awaitable<std::expected<std::optional<std::string>, LivekitError>> SignalSocket::recv() {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    auto read = read_on(**plain, impl_->buffer);
    co_return co_await std::move(read);
  }
  if (auto* secure = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) {
    auto read = read_on(**secure, impl_->buffer);
    co_return co_await std::move(read);
  }
  co_return std::optional<std::string>{};
}

// Queues on the same slot as send, so a message being written is finished before the closing
// handshake starts.
asio::awaitable<void> SignalSocket::close() {
  error_code ec;
  const error_code no_error;
  co_await impl_->write_lock.async_send(no_error, asio::redirect_error(asio::use_awaitable, ec));
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    auto closing = close_on(**plain);
    co_await std::move(closing);
  } else if (auto* secure = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) {
    auto closing = close_on(**secure);
    co_await std::move(closing);
  }
  impl_->write_lock.try_receive([](error_code) {});
}

// Closes the TCP socket at once, with no closing handshake and no wait for the write slot. A
// pending recv then ends with an empty optional.
void SignalSocket::abort() {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) beast::get_lowest_layer(**plain).close();
  if (auto* secure = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) beast::get_lowest_layer(**secure).close();
}

}  // namespace venlox::livekit
