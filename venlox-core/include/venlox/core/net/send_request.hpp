#pragma once
// The one road of every server request: HTTP/3 over QUIC when the origin is known or
// announced to speak it and the network lets it through within a short budget; TCP
// otherwise. A request is repeated over TCP only when HTTP/3 cannot have delivered it.
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/http_status.hpp"
#include "venlox/core/net/http3_transport.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/http_types.hpp"

namespace venlox::core::net {

struct SendOptions {
  std::string label;           // for log lines (the delivery-service core passes the path)
  bool tcp_only = false;       // the request goes through a proxy that carries TCP only
  bool assume_h3 = false;      // try HTTP/3 even without an alt-svc announcement
  bool no_early_data = false;  // never as 0-RTT early data (device-signed requests)
};

boost::asio::awaitable<std::expected<HttpResponse, SendError>> send_request(std::shared_ptr<Http3Transport> transport,
                                                                            const HttpClient& client,
                                                                            HttpRequest request, SendOptions options);

// What became of one HTTP/3 exchange.
struct H3NotSentOutcome {
  std::string reason;
};
struct H3FailedOutcome {
  std::string error;
};
using H3Outcome = std::variant<HttpResponse, H3NotSentOutcome, H3FailedOutcome>;

struct H3Plan {
  std::string host;
  std::string origin;
  std::uint16_t port = 443;
  UrlParts url;
};

boost::asio::awaitable<H3Outcome> send_h3_request(std::shared_ptr<Http3Transport> transport,
                                                  std::shared_ptr<H3Handle> handle, const H3Plan& plan,
                                                  const HttpRequest& request);

// The body pump of one HTTP/3 response: reads chunks from the stream (each read bounded
// by `read_timeout`) into a queue of 8 items that the returned body reads. Once the chunks
// come to more than `limit` bytes the stream is abandoned and the body ends in the refusal.
// A body that has already arrived whole (and within `limit`) is handed over as it is, with
// no pump. On the connection's strand.
std::shared_ptr<ResponseBody> start_h3_body_pump(std::shared_ptr<quic::H3ClientConn> connection, std::int64_t stream_id,
                                                 std::chrono::milliseconds read_timeout,
                                                 std::size_t limit);

}  // namespace venlox::core::net
