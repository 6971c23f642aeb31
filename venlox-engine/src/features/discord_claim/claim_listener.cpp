#include "venlox/engine/discord_claim/claim_listener.hpp"

#include <algorithm>
#include <array>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "venlox/engine/discord_claim/claim_records.hpp"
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

// The listener's sockets and its end of the channel, shared by its tasks and timers.
// Everything here runs on the listener's strand, so no two of them touch it at once.
struct ListenerState {
  ListenerState(tcp::acceptor acceptor, ClaimSender sender, std::string nonce, std::chrono::milliseconds read_timeout)
      : acceptor(std::move(acceptor)), sender(std::move(sender)), nonce(std::move(nonce)), read_timeout(read_timeout) {}
  tcp::acceptor acceptor;
  std::optional<ClaimSender> sender;  // gone once the outcome went, or the listener ended
  std::string nonce;
  std::chrono::milliseconds read_timeout;
  std::list<std::shared_ptr<tcp::socket>> open;  // the connections being served, oldest first
  bool ended = false;                            // the lifetime passed, or the outcome went

  void forget(const std::shared_ptr<tcp::socket>& socket) { open.remove(socket); }
  // Stops listening and drops every connection still served, without an answer.
  void close_all() {
    ended = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& socket : open) socket->close(ignored);
    open.clear();
  }
  void finish(ClaimCallback outcome) {
    close_all();
    if (sender) sender->send(std::move(outcome));
    sender.reset();
  }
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

// A head that filled the whole buffer without its blank line is cut off: nothing in it counts.
bool head_cut_off(std::string_view head) {
  return head.size() >= kRequestHeadLimit && head.find("\r\n\r\n") == std::string_view::npos;
}

// One connection: its head, its answer, and the outcome when it is this claim's callback.
asio::awaitable<void> serve_connection(std::shared_ptr<ListenerState> state, std::shared_ptr<tcp::socket> socket) {
  auto connection = std::make_shared<ServedConnection>();
  connection->socket = socket;
  auto head_call = read_head_in_time(connection, state->read_timeout);
  const std::optional<std::string> head = co_await std::move(head_call);
  // The end of the listener (its life, or another connection's outcome) stops it here too:
  // the connection gets no answer.
  if (state->ended) co_return;
  const std::optional<ClaimCallback> outcome =
      head && !head_cut_off(*head) ? claim_callback_outcome(*head, state->nonce) : std::nullopt;
  const std::string answer = claim_listener_answer(outcome.has_value());
  auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(answer), kListenerUse);
  (void)write_error;
  (void)written;
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  state->forget(socket);
  if (state->ended) co_return;
  if (outcome) state->finish(*outcome);
}

asio::awaitable<void> accept_claim_callbacks(std::shared_ptr<ListenerState> state) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state->acceptor.get_executor());
    auto [accept_error] = co_await state->acceptor.async_accept(*socket, kListenerUse);
    if (state->ended) co_return;
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) continue;
    if (accept_error) co_return;
    if (state->open.size() >= kListenerConnectionLimit) {
      boost::system::error_code ignored;
      state->open.front()->close(ignored);
      state->open.pop_front();
    }
    state->open.push_back(socket);
    asio::co_spawn(executor, serve_connection(state, socket), asio::detached);
  }
}

}  // namespace

std::string_view claim_return_page() { return kReturnPage; }

std::optional<ClaimCallback> claim_callback_outcome(std::string_view head, std::string_view nonce) {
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
  // Anyone on the machine can reach the port, so a request is this claim's callback only when
  // it names the claim's nonce: an attestation carries it in its payload (what the relay signs
  // for this claim), and an "n" pair may carry it beside an error. An error or an attestation
  // of another claim gets the 404 of any stray request, and the claim keeps waiting.
  std::optional<std::string> attestation;
  for (const auto& [key, value] : pairs) {
    if (key != "attestation") continue;
    if (!value.empty()) attestation = value;
    break;
  }
  const auto named = std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "n"; });
  const bool names_claim = named != pairs.end() && named->second == nonce;
  if (attestation) {
    if (!names_claim && attestation_nonce(*attestation) != nonce) return std::nullopt;
    return ClaimCallback{.attestation = true, .text = std::move(*attestation)};
  }
  if (!names_claim) return std::nullopt;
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

asio::awaitable<void> run_claim_listener(tcp::acceptor acceptor, ClaimSender sender, ClaimListenerTimes times,
                                        std::string nonce) {
  auto state = std::make_shared<ListenerState>(std::move(acceptor), std::move(sender), std::move(nonce), times.read_timeout);
  asio::steady_timer lifetime(co_await asio::this_coro::executor, times.lifetime);
  lifetime.async_wait([state](const boost::system::error_code& error) {
    if (!error) state->close_all();
  });
  auto accepting = accept_claim_callbacks(state);
  co_await std::move(accepting);
  lifetime.cancel();
  // Ended without an outcome (its life passed, or accepting failed): the channel closes empty,
  // and a connection still served gets no answer. After an outcome nothing is left to close.
  if (state->sender) {
    state->close_all();
    state->sender.reset();
  }
}

}  // namespace venlox::engine::discord_claim
