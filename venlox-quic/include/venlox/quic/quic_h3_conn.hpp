#pragma once
// One QUIC connection carrying an HTTP/3 session (ngtcp2 + nghttp3, TLS by GnuTLS), for
// either role. The client transport and the testbed's HTTP/3 listener derive from it and
// add what their role does with streams. Every member runs on the connection's executor
// (a strand); datagrams come in through on_datagram and leave through the send function.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp3/nghttp3.h>

#include "venlox/quic/quic_conn.hpp"

namespace venlox::quic {

class QuicH3Conn : public std::enable_shared_from_this<QuicH3Conn>, public QuicConn {
 public:
  // Sends one datagram on `local` (the endpoint's socket) towards `remote`.
  using SendDatagram = std::function<void(const udp::endpoint& remote, std::span<const std::uint8_t> datagram)>;

  ~QuicH3Conn() override;

  boost::asio::any_io_executor executor() const { return executor_; }

  // A datagram for this connection (on the executor).
  void on_datagram(const udp::endpoint& remote, std::span<const std::uint8_t> datagram);

  bool is_closed() const { return closed_; }
  // Why the connection closed, once it has.
  const std::optional<std::string>& close_reason() const { return close_reason_; }
  // The smoothed round-trip estimate, or the latest sample before there is one.
  std::chrono::nanoseconds rtt() const;
  // Whether the connection waits on nothing but its idle time-out: nothing it sent waits for
  // the peer's acknowledgement, and no acknowledgement, retransmission or probe of its own is
  // due within `margin`. On the executor.
  bool only_idle_due(std::chrono::nanoseconds margin) const;
  // Closes with an application error code and reason (sends CONNECTION_CLOSE).
  void close(std::uint64_t app_error_code, std::string_view reason);
  // Moves the connection to a new local socket address (the endpoint rebound).
  bool migrate(const udp::endpoint& new_local, SendDatagram send);

  // The connection IDs this side handed out (the endpoint routes datagrams by them).
  std::vector<std::vector<std::uint8_t>> source_ids() const;

 protected:
  QuicH3Conn(boost::asio::any_io_executor executor, SendDatagram send);

  // Filled by the derived set-up, beside the connection and TLS session of QuicConn.
  nghttp3_conn* h3_ = nullptr;

  static ngtcp2_callbacks base_callbacks();
  static nghttp3_callbacks base_h3_callbacks();
  // The connection's settings for `path` (larger datagrams when its remote end is this host).
  static void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const ngtcp2_path& path);

  // Opens the control and QPACK streams and creates the HTTP/3 session.
  bool start_h3_session(bool server);
  // Sends whatever ngtcp2 and nghttp3 have ready, then re-arms the timer.
  void flush();
  // Marks the connection closed with `reason` and tells the derived class.
  void mark_closed(std::string reason);
  // Lets the peer send `n` more bytes on the stream (the reader consumed them).
  void consume(std::int64_t stream_id, std::size_t n);
  // Called while a datagram is read, when it completed something this side answers soon:
  // the acknowledgement then waits up to a millisecond for the packet that answer sends
  // (any flush sends it) instead of leaving in a datagram of its own.
  void hold_acknowledgement();
  // When a datagram of the peer was last taken in (ngtcp2's clock; 0 before any).
  ngtcp2_tstamp last_received() const { return last_received_; }

  // Role hooks.
  virtual void on_handshake_completed() {}
  virtual void on_early_data_rejected() {}
  virtual void on_new_source_id(std::span<const std::uint8_t>) {}
  virtual void on_closed() {}
  virtual void on_begin_headers(std::int64_t) {}
  virtual void on_header(std::int64_t, std::string_view, std::string_view) {}
  virtual void on_end_headers(std::int64_t, bool /*fin*/) {}
  virtual void on_body(std::int64_t, std::span<const std::uint8_t>) {}
  virtual void on_end_stream(std::int64_t) {}
  virtual void on_stream_close(std::int64_t, std::uint64_t /*app_error_code*/) {}
  // Body data to send on a stream: fills `vec`, sets eof; NGHTTP3_ERR_WOULDBLOCK to pause.
  virtual nghttp3_ssize read_body(std::int64_t, nghttp3_vec*, std::size_t, std::uint32_t*) { return 0; }

  static nghttp3_data_reader body_reader();

 private:
  void arm_timer();
  // When the connection next has something to send on its own (ngtcp2's clock).
  ngtcp2_tstamp next_due() const;
  void send_close(const ngtcp2_ccerr& error);

  boost::asio::any_io_executor executor_;
  SendDatagram send_;
  boost::asio::steady_timer timer_;
  // The connection's expiry (ngtcp2's clock) that the pending timer wait is for, or
  // UINT64_MAX when none is pending: a flush moves the wait only when the expiry comes
  // earlier than it, since each move costs a cancelled wait and a kernel timer update.
  std::uint64_t armed_expiry_ = UINT64_MAX;
  // Where flush writes each datagram before it is sent.
  std::vector<std::uint8_t> buffer_;
  // Stream data that arrived before the HTTP/3 session existed (0-RTT on the server side),
  // handed to the session when it starts.
  struct EarlyStreamData {
    std::int64_t stream_id;
    std::vector<std::uint8_t> data;
    bool fin;
  };
  std::vector<EarlyStreamData> early_stream_data_;
  // Read from other threads (the pool and the request path ask whether a connection is done).
  std::atomic<bool> closed_{false};
  std::optional<std::string> close_reason_;
  ngtcp2_tstamp last_received_ = 0;
  // While on_datagram has the library read a datagram (consume then leaves the flush to it).
  bool reading_ = false;
  // Asked for by the datagram being read, and the end of the hold in effect (ngtcp2's
  // clock; 0 while none): the flush that ends it clears it.
  bool hold_requested_ = false;
  ngtcp2_tstamp hold_until_ = 0;
  // The peer's request streams finished since their places were last given back.
  std::uint64_t peer_streams_finished_ = 0;

  friend struct QuicCallbacks;
};

}  // namespace venlox::quic
