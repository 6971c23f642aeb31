#pragma once
// Status texts, the transport's send error, and small helpers every server caller shares.
// How the delivery service's refusals look as errors is venlox/core/ds/ds_refused.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"

namespace venlox::core {

struct AppConfig;

// "<code> <reason phrase>" ("404 Not Found"), or "<code> <unknown status code>".
std::string http_status_text(std::uint16_t status);

// The error of one request sent through the server transport.
class SendError final : public BoxedError {
 public:
  enum class Path : std::uint8_t { Tcp, Http3 };
  static SendError tcp(std::string client_text, std::shared_ptr<const BoxedError> cause = nullptr) {
    return SendError(Path::Tcp, std::move(client_text), std::move(cause));
  }
  static SendError http3(std::string inner_text) { return SendError(Path::Http3, std::move(inner_text), nullptr); }
  // What kind of TCP failure it was: no connection could be made, the time ran out, other.
  enum class TcpFailure : std::uint8_t { Other, Connect, TimedOut };
  static SendError tcp_failure(TcpFailure failure, std::string client_text,
                               std::shared_ptr<const BoxedError> cause = nullptr) {
    SendError e(Path::Tcp, std::move(client_text), std::move(cause));
    e.tcp_failure_ = failure;
    return e;
  }

  Path path() const { return path_; }
  TcpFailure tcp_failure() const { return tcp_failure_; }
  // The HTTP library's short name of a TCP failure ("Timeout was reached"), without the
  // detail the display adds; the whole text when none was given.
  const std::string& failure_name() const { return failure_name_.empty() ? text_ : failure_name_; }
  SendError&& named(std::string name) && {
    failure_name_ = std::move(name);
    return std::move(*this);
  }
  std::string display() const override;
  std::string debug() const override;
  // Only the TCP path names a cause (the HTTP client's own cause).
  std::shared_ptr<const BoxedError> cause() const override { return cause_; }

 private:
  SendError(Path path, std::string text, std::shared_ptr<const BoxedError> cause)
      : path_(path), text_(std::move(text)), cause_(std::move(cause)) {}
  Path path_;
  std::string text_;
  std::string failure_name_;
  std::shared_ptr<const BoxedError> cause_;
  TcpFailure tcp_failure_ = TcpFailure::Other;
};

// The built-in default API host of this build.
std::string_view default_api_host();

// True when no API address is configured, when it is not a URL with a host, or when its
// host (trailing dots removed, ASCII case ignored) is the built-in default host.
bool is_default_api_host(const std::optional<std::string>& api_address);
// The same for the configured API address (an empty one is none).
bool is_default_api_host(const AppConfig& config);

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), or nullopt.
std::optional<std::string> url_host(std::string_view url);

}  // namespace venlox::core
