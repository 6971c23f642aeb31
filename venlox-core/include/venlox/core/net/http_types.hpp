#pragma once
// The request and response records of the server transport, whichever way (HTTP/3 or TCP)
// a request travels.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/crypto/bytes.hpp"

namespace venlox::core::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A body produced chunk by chunk; nothing marks its end. Such a body always goes over TCP.
struct StreamingBody {
  std::function<std::optional<crypto::Bytes>()> next_chunk;
};
using RequestBody = std::variant<std::monostate, crypto::Bytes, StreamingBody>;

// The most bytes an answer's body may hold unless its request allows more: a larger body
// is refused before it is held, so a broken or hostile server cannot exhaust memory.
inline constexpr std::size_t kDefaultResponseLimit = std::size_t{4} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  HeaderList headers;
  RequestBody body;
  std::size_t response_limit = kDefaultResponseLimit;
  // A bound on the whole exchange, connection to last byte; none leaves only the client's
  // connect and read time-outs.
  std::optional<std::chrono::milliseconds> overall_timeout;
};

// An I/O error while reading a response body, or a body larger than its request allows.
struct BodyError {
  enum class Kind : std::uint8_t { TimedOut, TooLarge, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// The refusal of a body larger than `limit` bytes.
BodyError body_too_large(std::size_t limit);
// True when the headers declare a Content-Length above `limit` (an unreadable one counts as
// none: the body is then counted as it arrives).
bool declares_more_than(const HeaderList& headers, std::size_t limit);

// A response body read as a stream: chunks in order, then nothing at the end.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> next() = 0;
};

// A body that is already whole (TCP responses, which libcurl reads completely).
class BufferedBody final : public ResponseBody {
 public:
  explicit BufferedBody(crypto::Bytes bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> next() override;

 private:
  std::optional<crypto::Bytes> bytes_;
};

// A body that was refused (too large) before any of it was held: reading it gives the error.
class RefusedBody final : public ResponseBody {
 public:
  explicit RefusedBody(BodyError error) : error_(std::move(error)) {}
  boost::asio::awaitable<std::expected<std::optional<crypto::Bytes>, BodyError>> next() override;

 private:
  BodyError error_;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // names lower-case
  std::shared_ptr<ResponseBody> body;
  std::string http_version;  // "HTTP/3", "HTTP/2", "HTTP/1.1"

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Reads the whole body.
boost::asio::awaitable<std::expected<crypto::Bytes, BodyError>> read_body(ResponseBody& body);

// The parts of an absolute URL the transport decides on.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::optional<std::uint16_t> port;  // explicit or the scheme's default (80, 443)
  bool default_port = true;
  // "scheme://host" plus ":port" when the port is not the scheme's default.
  std::string origin() const;
  std::string path_and_query;  // "/..." ("/" when absent)
};
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace venlox::core::net
