/*
 * Connects to a room server on the loopback address and speaks its signalling protocol, answering
 * the server's offer and making one of its own. The test thread calls public methods that post
 * work to the io thread and wait for it. Incoming messages arrive in a read loop, which updates
 * the client's state or keeps them for the test; outgoing ones pass through a single queue.
 * Connect first, since the loops need an open socket, and publish before sending data. Client
 * state is meant to be touched on the io thread, so it carries no locks.
 */
#pragma once
// A bare room participant for the tests: the signalling WebSocket and two peer connections
// driven by hand, so every message the room server sends can be looked at. It lives on the
// test's io thread; the test thread reads it through `on_io`.
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "livekit_rtc.pb.h"
#include "venlox/sfu/peer_link.hpp"

namespace venlox::sfu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Runs `f` on the io thread and answers its result.
template <class F>
auto on_io(asio::io_context& io, F f) {
  // Blocks until `f` has run, so `io` must be running on another thread; a call from the only io
  // thread would wait for itself forever. An exception thrown by `f` comes out of `get()` in the
  // caller.
  return asio::post(io, asio::use_future(std::move(f))).get();
}

// Polls `ready` on the io thread until it holds or `limit` passes.
template <class F>
bool wait_for(asio::io_context& io, F ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (on_io(io, ready)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return on_io(io, ready);
}

// A data packet together with the label of the channel it came in on, so a test can tell reliable
// from lossy delivery.
struct Received {
  std::string label;
  livekit::DataPacket packet;
};

// Has to be owned by a `shared_ptr`, because its methods call `shared_from_this`. A running read
// loop holds a reference of its own, so the client lives until its socket ends, even when the test
// lets go earlier.
class RoomClient : public std::enable_shared_from_this<RoomClient> {
 public:
  // Without the compressor, as the room server's and the client's streams: neither side
  // offers permessage-deflate.
  using Ws = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

  RoomClient(asio::io_context& io, std::shared_ptr<RtcFactory> rtc)
      : io_(io), rtc_(std::move(rtc)), tls_(asio::ssl::context::tls_client), ws_(io, tls_) {
    tls_.set_verify_mode(asio::ssl::verify_none);
  }

  // Opens the signalling socket; answers the HTTP status of the handshake (101 when it was upgraded).
  unsigned connect(std::uint16_t port, const std::string& target) {
    // The coroutine takes no reference to the client itself; the caller, blocked here until the
    // result is in, keeps it alive.
    return asio::co_spawn(io_, connect_on_io(port, target), asio::use_future).get();
  }

  // Opens the publisher connection with its two channels and offers it.
  void publish() {
    on_io(io_, [self = shared_from_this()] { self->open_publisher(); });
  }

  void send(const livekit::SignalRequest& request) {
    // The request is serialised on the calling thread, and just the bytes cross over, so the
    // caller may change or reuse it at once.
    on_io(io_, [self = shared_from_this(), bytes = request.SerializeAsString()] { self->queue(bytes); });
  }

  // Answers false when `publish` has not created the connection yet; otherwise the answer is the
  // link's own.
  bool send_data(std::string_view label, const livekit::DataPacket& packet) {
    return on_io(io_, [self = shared_from_this(), label = std::string(label), bytes = packet.SerializeAsString()] {
      return self->publisher_ && self->publisher_->send(label, bytes);
    });
  }

  // Holds the server's offer unanswered until `release_offer`: the subscriber channels stay closed.
  void hold_offer() {
    // Call this before the offer arrives: one that was already handled is not taken back.
    on_io(io_, [self = shared_from_this()] { self->holding_ = true; });
  }
  void release_offer() {
    on_io(io_, [self = shared_from_this()] {
      // The flag must be cleared first, or `handle` would store the offer again instead of
      // answering it. The exchange empties `held_`, so a second release does nothing.
      self->holding_ = false;
      if (self->held_) self->handle(*std::exchange(self->held_, std::nullopt));
    });
  }

  // Ends the socket without a word, as a crashed program would.
  void drop() {
    on_io(io_, [self = shared_from_this()] { self->close(); });
  }

  // Two channels are expected on each connection. The counters only go up, so this tells that the
  // channels have opened, not that they are still open.
  bool ready() const { return subscriber_open_ >= 2 && publisher_open_ >= 2; }
  bool subscriber_ready() const { return subscriber_open_ >= 2; }
  bool ended() const { return ended_; }
  // The server ended the connection with a WebSocket close, not by dropping it.
  bool closed_cleanly() const { return closed_cleanly_; }

  // Read on the io thread only.
  livekit::JoinResponse join;
  bool joined = false;
  std::vector<livekit::SignalResponse> signals;  // everything but the join, offers and trickles
  std::vector<Received> data;

 private:
  // Answers 0 when TCP or TLS fails, before any HTTP was spoken. When the server refuses the
  // upgrade, its HTTP status is returned, so a test can tell a 401 from a 403. The target is taken
  // by value because the coroutine outlives the call that starts it.
  asio::awaitable<unsigned> connect_on_io(std::uint16_t port, std::string target) {
    auto& tcp = beast::get_lowest_layer(ws_);
    // One ten-second limit covers both the TCP connect and the TLS handshake.
    tcp.expires_after(std::chrono::seconds(10));
    auto [connect_error] = co_await tcp.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return 0;
    auto [tls_error] =
        co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return 0;
    // Without lifting the limit, the deadline would go on to cut off the long-lived WebSocket,
    // which may be silent for longer than that.
    tcp.expires_never();
    beast::websocket::response_type response;
    auto [handshake_error] = co_await ws_.async_handshake(response, fmt::format("127.0.0.1:{}", port), target,
                                                          asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return response.result_int();
    // Signalling messages are serialised protobuf, which is not valid text, so they must travel as
    // binary frames.
    ws_.binary(true);
    asio::co_spawn(io_, read_loop(), asio::detached);
    co_return 101;
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) {
        // Both conditions are needed: the peer sent a close frame, and its code was the normal
        // one. A close with another code or a lost connection leaves this false.
        closed_cleanly_ = error == beast::websocket::error::closed && ws_.reason().code == beast::websocket::close_code::normal;
        break;
      }
      livekit::SignalResponse message;
      const auto bytes = buffer.cdata();
      const bool parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
      // Reads append to the buffer. Unless it is emptied each time, the next message would be
      // parsed with this one still in front of it.
      buffer.consume(buffer.size());
      if (parsed) handle(message);
    }
    // Set however the loop ends, also after the client's own `drop`.
    ended_ = true;
  }

  // Runs on the io thread, from the read loop or from `release_offer`. The callbacks hold weak
  // pointers: the client owns its links, and a strong pointer kept inside one would stop both from
  // ever being freed.
  void handle(const livekit::SignalResponse& message) {
    auto weak = weak_from_this();
    switch (message.message_case()) {
      case livekit::SignalResponse::kJoin:
        join = message.join();
        joined = true;
        return;
      case livekit::SignalResponse::kOffer: {
        if (holding_) {
          held_ = message;
          return;
        }
        subscriber_ = *PeerLink::open(*rtc_, io_.get_executor(), events(livekit::SUBSCRIBER));
        // The answer repeats the offer's id so the server can match the two.
        const auto id = message.offer().id();
        subscriber_->answer_offer(message.offer().sdp(), [weak, id](std::expected<std::string, std::string> sdp) {
          auto self = weak.lock();
          if (!self || !sdp) return;
          livekit::SignalRequest answer;
          answer.mutable_answer()->set_type("answer");
          answer.mutable_answer()->set_sdp(*sdp);
          answer.mutable_answer()->set_id(id);
          self->queue(answer.SerializeAsString());
        });
        return;
      }
      case livekit::SignalResponse::kAnswer:
        if (publisher_) publisher_->take_answer(message.answer().sdp(), [](std::expected<bool, std::string>) {});
        return;
      case livekit::SignalResponse::kTrickle: {
        // Candidates belong to one of the two connections, picked by their target. One that comes
        // before its connection exists is skipped.
        auto& link = message.trickle().target() == livekit::PUBLISHER ? publisher_ : subscriber_;
        if (link) (void)link->add_candidate(message.trickle().candidateinit());
        return;
      }
      default:
        signals.push_back(message);
    }
  }

  // Both connections share these handlers; the captured target says which one an event belongs to,
  // both in the trickle sent to the server and in the choice of counter.
  PeerEvents events(livekit::SignalTarget target) {
    auto weak = weak_from_this();
    return PeerEvents{.candidate = [weak, target](std::string candidate) {
                        auto self = weak.lock();
                        if (!self) return;
                        livekit::SignalRequest trickle;
                        trickle.mutable_trickle()->set_candidateinit(candidate);
                        trickle.mutable_trickle()->set_target(target);
                        self->queue(trickle.SerializeAsString());
                      },
                      .channel_state = [weak, target](const std::string&, bool open) {
                        auto self = weak.lock();
                        if (!self || !open) return;
                        ++(target == livekit::PUBLISHER ? self->publisher_open_ : self->subscriber_open_);
                      },
                      .message = [weak](const std::string& label, std::string bytes) {
                        auto self = weak.lock();
                        if (!self) return;
                        Received received{label, {}};
                        // Bytes that do not parse as a packet are left out, so `data` may hold
                        // fewer entries than messages received.
                        if (received.packet.ParseFromString(bytes)) self->data.push_back(std::move(received));
                      },
                      .failed = [] {}};
  }

  // The channels are added before the offer is made, because the offer must already describe the
  // data transport for it to be negotiated. The server's answer comes back later through `handle`.
  void open_publisher() {
    publisher_ = *PeerLink::open(*rtc_, io_.get_executor(), events(livekit::PUBLISHER));
    (void)publisher_->add_channel("_reliable", true);
    (void)publisher_->add_channel("_lossy", false);
    auto weak = weak_from_this();
    publisher_->make_offer([weak](std::expected<std::string, std::string> sdp) {
      auto self = weak.lock();
      if (!self || !sdp) return;
      livekit::SignalRequest offer;
      offer.mutable_offer()->set_type("offer");
      offer.mutable_offer()->set_sdp(*sdp);
      offer.mutable_offer()->set_id(1);
      self->queue(offer.SerializeAsString());
    });
  }

  // A WebSocket stream allows one write at a time. The message being written stays at the front,
  // so a size of 1 after the push means no loop is running and one must start. If a second message
  // comes during a write, the size is 2 and the running loop picks it up.
  void queue(std::string bytes) {
    outbox_.push_back(std::move(bytes));
    if (outbox_.size() == 1) asio::co_spawn(io_, write_loop(), asio::detached);
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!outbox_.empty()) {
      auto [error, size] = co_await ws_.async_write(asio::buffer(outbox_.front()), asio::as_tuple(asio::use_awaitable));
      if (error) {
        // Emptying the queue also resets the size test in `queue`; with leftovers, no later
        // message would start a loop again.
        outbox_.clear();
        co_return;
      }
      // Removed only after the write is done, since the write reads straight from this string.
      outbox_.pop_front();
    }
  }

 public:
  // Closes the TCP socket beneath TLS and WebSocket, so no close frame is sent. The pending read
  // then fails, which ends the read loop and gives up its hold on the client. Must run on the io
  // thread, as `drop` arranges.
  void close() {
    if (subscriber_) subscriber_->close();
    if (publisher_) publisher_->close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Held by reference, so the io context must outlive the client.
  asio::io_context& io_;
  std::shared_ptr<RtcFactory> rtc_;
  // Declared before `ws_`, which is constructed from it and needs it for as long as the stream
  // exists.
  asio::ssl::context tls_;
  Ws ws_;
  std::deque<std::string> outbox_;
  std::shared_ptr<PeerLink> subscriber_;
  std::shared_ptr<PeerLink> publisher_;
  bool holding_ = false;
  // The latest offer that came in while `holding_` was set; a newer one replaces it.
  std::optional<livekit::SignalResponse> held_;
  int subscriber_open_ = 0;
  int publisher_open_ = 0;
  bool ended_ = false;
  bool closed_cleanly_ = false;
};

}  // namespace venlox::sfu::testing
