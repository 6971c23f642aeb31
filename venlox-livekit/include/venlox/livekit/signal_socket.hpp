#pragma once
// The signalling WebSocket of a room: binary protobuf messages over TLS (or plain TCP for a
// ws:// address), each capped in size. One reader and any number of writers; every call must
// come from the socket's executor (a strand).
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "venlox/livekit/error.hpp"
#include "venlox/livekit/signal_url.hpp"

namespace venlox::livekit {

// Largest signalling message accepted or sent.
inline constexpr std::size_t kMaxSignalMessage = 4 * 1024 * 1024;

// Configures the certificate check of a TLS context for a host (the embedder's server trust).
using TlsSetup = std::function<void(SSL_CTX* ctx, const std::string& host)>;

struct SignalOptions {
  TlsSetup tls_setup;  // none: the system's trust store with host name checks
  std::chrono::milliseconds timeout{10000};
  std::vector<std::pair<std::string, std::string>> headers;
};

class SignalSocket {
 public:
  static boost::asio::awaitable<std::expected<std::unique_ptr<SignalSocket>, LivekitError>> connect(
      boost::asio::any_io_executor executor, SignalTarget target, SignalOptions options);
  ~SignalSocket();
  SignalSocket(const SignalSocket&) = delete;
  SignalSocket& operator=(const SignalSocket&) = delete;

  // One binary message; concurrent sends are sent one after the other.
  boost::asio::awaitable<std::expected<void, LivekitError>> send(std::string message);
  // The next binary message; none when the connection ended (closed by either side or dropped).
  boost::asio::awaitable<std::expected<std::optional<std::string>, LivekitError>> recv();
  // Sends a close; never fails.
  boost::asio::awaitable<void> close();
  // Drops the connection at once (pending reads end).
  void abort();

  struct Impl;

 private:
  explicit SignalSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace venlox::livekit
