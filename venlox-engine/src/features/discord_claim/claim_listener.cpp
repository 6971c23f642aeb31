#include "venlox/engine/discord_claim/claim_listener.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "venlox/text/form_encoding.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::discord_claim {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
const auto kListenerUse = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kReturnPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Venlox</title><style>:root{color-scheme:light "
    "dark}body{margin:0;font:16px/1.5 system-ui,sans-serif;background:Canvas;color:CanvasText}main{max-width:32rem;"
    "margin:15vh auto 0;padding:0 1rem}</style></head><body><main><h1>Back to Venlox</h1><p>You can close this tab "
    "and go back to Venlox.</p></main></body></html>";

// The listener's sockets, shared with its timers. Everything here runs on the listener's
// strand, so a timer's handler and the task never touch them at once.
struct ListenerSockets {
  explicit ListenerSockets(tcp::acceptor acceptor) : acceptor(std::move(acceptor)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<tcp::socket> current;  // the connection being served
  bool ended = false;                    // the lifetime passed
};

struct ServedConnection {
  std::shared_ptr<tcp::socket> socket;
  bool timed_out = false;
  bool read_done = false;
};

// Appends what each read brings until the head's blank line, the peer's close, a failed
// (or cancelled) read or a full buffer.
asio::awaitable<void> read_request_head(tcp::socket& socket, std::string& head) {
  std::array<char, kRequestHeadLimit> chunk{};
  while (head.size() < kRequestHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), kRequestHeadLimit - head.size()),
                                                      kListenerUse);
    head.append(chunk.data(), n);
    if (error) co_return;
  }
}

// The head as read, or none when the read time passed first (the timer cancels the read).
asio::awaitable<std::optional<std::string>> read_head_in_time(std::shared_ptr<ServedConnection> connection,
                                                              std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([connection](const boost::system::error_code& error) {
    if (error || connection->read_done) return;
    connection->timed_out = true;
    boost::system::error_code ignored;
    connection->socket->cancel(ignored);
  });
  std::string head;
  auto reading = read_request_head(*connection->socket, head);
  co_await std::move(reading);
  connection->read_done = true;
  timer.cancel();
  if (connection->timed_out) co_return std::nullopt;
  co_return head;
}

asio::awaitable<void> serve_claim_callbacks(std::shared_ptr<ListenerSockets> sockets, ClaimSender& sender,
                                            std::chrono::milliseconds read_timeout) {
  boost::system::error_code ignored;
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(sockets->acceptor.get_executor());
    auto [accept_error] = co_await sockets->acceptor.async_accept(*socket, kListenerUse);
    if (sockets->ended) co_return;
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) continue;
    if (accept_error) co_return;
    sockets->current = socket;
    auto connection = std::make_shared<ServedConnection>();
    connection->socket = socket;
    auto head_call = read_head_in_time(connection, read_timeout);
    const std::optional<std::string> head = co_await std::move(head_call);
    // The end of the listener's life stops it here too: the connection gets no answer.
    if (sockets->ended) co_return;
    const std::optional<ClaimCallback> outcome = head ? claim_callback_outcome(*head) : std::nullopt;
    const std::string answer = claim_listener_answer(outcome.has_value());
    auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(answer), kListenerUse);
    (void)write_error;
    (void)written;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
    sockets->current.reset();
    if (sockets->ended) co_return;
    if (outcome) {
      sockets->acceptor.close(ignored);
      sender.send(*outcome);
      co_return;
    }
  }
}

}  // namespace

std::string_view claim_return_page() { return kReturnPage; }

std::optional<ClaimCallback> claim_callback_outcome(std::string_view head) {
  const std::string text = text::utf8_lossy(head);
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  const std::size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos || line.substr(0, method_end) != "GET") return std::nullopt;
  const std::string_view rest = line.substr(method_end + 1);
  const std::string_view target = rest.substr(0, rest.find(' '));
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path != kCallbackPath) return std::nullopt;
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto pairs = text::form_pairs(query);
  for (const auto& [key, value] : pairs) {
    if (key != "attestation") continue;
    if (!value.empty()) return ClaimCallback{.attestation = true, .text = value};
    break;
  }
  for (const auto& [key, value] : pairs)
    if (key == "error") return ClaimCallback{.attestation = false, .text = value};
  return ClaimCallback{.attestation = false, .text = "failed"};
}

std::string claim_listener_answer(bool recognised) {
  const std::string_view body = recognised ? kReturnPage : std::string_view();
  return fmt::format(
      "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\ncache-control: no-store\r\n"
      "referrer-policy: no-referrer\r\nconnection: close\r\n\r\n{}",
      recognised ? "200 OK" : "404 Not Found", body.size(), body);
}

ClaimSender::~ClaimSender() {
  if (channel_) channel_->close();
}

void ClaimSender::send(ClaimCallback callback) {
  if (!channel_) return;
  // The channel holds one value, so this never waits; a receiver that is gone loses it.
  (void)channel_->try_send(boost::system::error_code{}, std::move(callback));
  channel_.reset();
}

asio::awaitable<void> run_claim_listener(tcp::acceptor acceptor, ClaimSender sender, ClaimListenerTimes times) {
  auto sockets = std::make_shared<ListenerSockets>(std::move(acceptor));
  asio::steady_timer lifetime(co_await asio::this_coro::executor, times.lifetime);
  lifetime.async_wait([sockets](const boost::system::error_code& error) {
    if (error) return;
    sockets->ended = true;
    boost::system::error_code ignored;
    sockets->acceptor.close(ignored);
    if (sockets->current) sockets->current->close(ignored);
  });
  auto serving = serve_claim_callbacks(sockets, sender, times.read_timeout);
  co_await std::move(serving);
  lifetime.cancel();
  boost::system::error_code ignored;
  sockets->acceptor.close(ignored);
}

}  // namespace venlox::engine::discord_claim
