// The body of an HTTP/3 response arrives through a task of its own that reads the stream
// chunk by chunk, each read bounded by the HTTP/3 timeout, into a queue of 8 items. While
// the queue is full nothing is read, so HTTP/3 flow control slows the server down. A body
// already whole when its head is read needs none of that and is handed over at once.
#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/send_request.hpp"

namespace venlox::core::net {

namespace asio = boost::asio;

namespace {

struct BodyEnd {};
using BodyItem = std::variant<crypto::Bytes, BodyError, BodyEnd>;
using BodyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, BodyItem)>;
constexpr std::size_t kQueueCapacity = 8;

class QueuedBody final : public ResponseBody {
 public:
  explicit QueuedBody(std::shared_ptr<BodyQueue> queue) : queue_(std::move(queue)) {}
  // A reader that goes away stops the pump at its next send.
  ~QueuedBody() override { queue_->close(); }

  asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> next() override {
    if (finished_) co_return std::optional<crypto::Bytes>{};
    auto [error, item] = co_await queue_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
      finished_ = true;
      co_return std::optional<crypto::Bytes>{};
    }
    if (auto* bytes = std::get_if<crypto::Bytes>(&item)) co_return std::optional<crypto::Bytes>(std::move(*bytes));
    finished_ = true;
    if (auto* failure = std::get_if<BodyError>(&item)) co_return std::unexpected(std::move(*failure));
    co_return std::optional<crypto::Bytes>{};
  }

 private:
  std::shared_ptr<BodyQueue> queue_;
  bool finished_ = false;
};

// A body that had arrived whole by the time its head was read (most answers are a datagram
// or two): the reader gets the same chunks as from the pump, without a task, a queue and a
// wait on the connection per chunk.
class ArrivedBody final : public ResponseBody {
 public:
  explicit ArrivedBody(std::deque<crypto::Bytes> chunks) : chunks_(std::move(chunks)) {}

  asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> next() override {
    if (chunks_.empty()) co_return std::optional<crypto::Bytes>{};
    crypto::Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<crypto::Bytes>(std::move(chunk));
  }

 private:
  std::deque<crypto::Bytes> chunks_;
};

// What one read of the stream gives the reader: the chunk, the end, the read's error, or
// the refusal once the body has come to more than `limit` bytes.
BodyItem next_item(std::expected<std::optional<crypto::Bytes>, BodyError> chunk, std::size_t& received,
                   std::size_t limit) {
  if (!chunk) return BodyItem(std::move(chunk.error()));
  if (!*chunk) return BodyItem(BodyEnd{});
  if ((*chunk)->size() > limit - received) return BodyItem(body_too_large(limit));
  received += (*chunk)->size();
  return BodyItem(std::move(**chunk));
}

asio::awaitable<void> pump_h3_body(std::shared_ptr<quic::H3ClientConn> connection, std::int64_t stream_id,
                                   std::shared_ptr<BodyQueue> queue, std::chrono::milliseconds read_timeout,
                                   std::size_t limit) {
  std::size_t received = 0;
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + read_timeout;
    auto chunk = co_await connection->next_chunk(stream_id, deadline);
    const bool ended = chunk && !*chunk;
    BodyItem item = next_item(std::move(chunk), received, limit);
    const bool last = !std::holds_alternative<crypto::Bytes>(item);
    auto item_call = queue->async_send(boost::system::error_code(), std::move(item), asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(item_call);
    if (error) {  // the reader is gone
      connection->abandon(stream_id);
      co_return;
    }
    if (last) {
      if (!ended) connection->abandon(stream_id);
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<ResponseBody> start_h3_body_pump(std::shared_ptr<quic::H3ClientConn> connection, std::int64_t stream_id,
                                                 std::chrono::milliseconds read_timeout, std::size_t limit) {
  if (auto whole = connection->take_whole_body(stream_id, limit)) return std::make_shared<ArrivedBody>(std::move(*whole));
  auto queue = std::make_shared<BodyQueue>(connection->executor(), kQueueCapacity);
  asio::co_spawn(connection->executor(), pump_h3_body(connection, stream_id, queue, read_timeout, limit),
                 asio::detached);
  return std::make_shared<QueuedBody>(queue);
}

}  // namespace venlox::core::net
