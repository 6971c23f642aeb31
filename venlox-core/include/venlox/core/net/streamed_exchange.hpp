#pragma once
// The HTTP client's streamed exchange: a request body sent from an open file or a shared
// buffer with its exact length stated up front, the answer's head seen before its body, and
// the body handed on piece by piece to a sink that may stop early. Object transfers use it:
// a large upload on a slow link is not cut by the client's total time-out; a connect
// time-out and a low-speed limit end a stalled transfer instead.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "venlox/core/net/http_client.hpp"

namespace venlox::core::net {

// A transfer slower than this for this long is given up.
inline constexpr std::uint32_t kStreamedLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kStreamedLowSpeedWindow{60};

// A body sent from an open file, `length` bytes from its start. The descriptor stays the
// caller's.
struct FileBodySource {
  int fd = -1;
  std::uint64_t length = 0;
};
using StreamedBodySource = std::variant<std::monostate, std::shared_ptr<const crypto::Bytes>, FileBodySource>;

// The one address a name may lead to: the name resolves to it alone, and a connection to any
// other address is refused before it is made, whatever the name's lookup would give.
struct PinnedAddress {
  std::string host;  // as in the URL, an IPv6 literal without its brackets
  std::uint16_t port = 0;
  boost::asio::ip::address address;
};

// Where one exchange may connect, for the callers that dial addresses they did not choose
// (a link in a message, a file named by an imported history). None of it is on by default.
struct ConnectRules {
  // Only https: another scheme fails before anything connects ("Unsupported protocol").
  bool https_only = false;
  // No proxy at all: neither the client's SOCKS route nor one the environment names.
  bool direct = false;
  std::optional<PinnedAddress> pinned;
  // The HTTP library's "connect to" entries ("::127.0.0.1:<port>" sends every host and port
  // there), for tests that stand a listener in for the named servers.
  std::vector<std::string> connect_to;
  std::optional<std::string> user_agent;  // none: no User-Agent header
};

struct StreamedRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  StreamedBodySource body;
  // Once the final head has arrived, before any body byte: false reads no body at all (a
  // declared length over the caller's cap, say). None: read on.
  std::function<bool(std::uint16_t status, const HeaderList& headers)> on_head;
  // Each piece of the body in order: false stops reading. None: the body is not kept.
  std::function<bool(crypto::ByteView piece)> on_body;
  ConnectRules rules;
  // A bound on the whole exchange, connection to last byte; none leaves only the connect
  // time-out and the low-speed limit.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // False: a slow transfer is not given up for its speed, only at the overall time-out.
  bool low_speed_limit = true;
};

struct StreamedResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // names lower-case
  bool body_stopped = false;  // on_head or on_body stopped the body before its end
  std::string http_version;
};

// Blocks the calling thread (run it on the blocking pool). The client's verifier, SOCKS route
// (unless the request's rules go direct) and connect time-out apply; its total time-out
// does not. A file body that ends before its
// stated length fails the exchange rather than sending a short body. The error is a Tcp
// SendError with libcurl's text.
std::expected<StreamedResponse, SendError> exchange_streamed(const HttpClient& client, const StreamedRequest& request);

}  // namespace venlox::core::net
