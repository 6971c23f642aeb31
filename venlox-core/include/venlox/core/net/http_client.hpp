#pragma once
// The TCP HTTP client (HTTP/1.1 or HTTP/2 over TLS by libcurl with OpenSSL). Every TLS
// connection it opens offers X25519MLKEM768 first and checks the server with the given
// verifier (pin or trust store); without one, with the built-in roots.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/http_status.hpp"
#include "venlox/core/net/http_types.hpp"
#include "venlox/core/net/server_trust.hpp"

namespace venlox::core::net {

struct HttpClientOptions {
  std::shared_ptr<const ServerVerifier> verifier;  // null: the built-in roots
  std::chrono::milliseconds connect_timeout{10'000};
  // A request fails once nothing has arrived for this long; a long download that keeps
  // receiving runs as long as it needs (whole seconds, at least one).
  std::chrono::milliseconds read_timeout{30'000};
  // A bound on each whole exchange of this client, for the probes that must answer
  // within it; a request's own `overall_timeout` takes precedence. None by default.
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<std::string> socks_proxy;  // "host:port" of a SOCKS5 proxy
};

// A response whose body has been read whole, or refused: a body larger than the request's
// limit is not held (`body` stays empty) and `body_error` says why.
struct BufferedResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  crypto::Bytes body;
  std::optional<BodyError> body_error;
  std::string http_version;
  std::string tls_group;  // the key-exchange group of the connection, when it was TLS
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, blocking the calling thread (run it on the blocking pool). Connections
  // are kept and reused between calls. The error is a Tcp SendError with libcurl's text.
  std::expected<BufferedResponse, SendError> perform(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  void* take_handle() const;
  void give_back(void* handle) const;

  HttpClientOptions options_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<void*> idle_handles_;
};

}  // namespace venlox::core::net
