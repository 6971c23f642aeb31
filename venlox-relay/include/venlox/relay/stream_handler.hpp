#pragma once
// One relay stream, from its opening message to its end: an optional onion layer, the
// peer's `Hello`, the rate limiter, the anchor policy, one request and its one status reply,
// then the request's service (a TCP exit, an extend to the next relay, or a park). The same
// `serve_request` runs on the QUIC stream and on an onion layer over it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/net/byte_stream.hpp"
#include "venlox/relay/proto.hpp"
#include "venlox/relay/server.hpp"

namespace venlox::relay {

using StreamDeadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kNegotiationTimedOut = "stream did not finish negotiating in time";

// The stream task's body; its outcome goes nowhere (the relay logs nothing).
boost::asio::awaitable<void> handle_stream(std::shared_ptr<core::net::quic::QuicStream> stream, StreamDeadline deadline,
                                           std::shared_ptr<RelayServerState> state, SourceKey source_key,
                                           ConnectionHandle connection);

// After the opening `Hello` header: the rest of the negotiation and the request. `stream` is
// the QUIC stream `carrier` itself or an onion layer over it.
boost::asio::awaitable<ProtoResult<void>> serve_request(std::shared_ptr<core::net::ByteStream> stream,
                                                        std::shared_ptr<core::net::quic::QuicStream> carrier,
                                                        std::uint8_t opening_version, StreamDeadline deadline,
                                                        std::shared_ptr<RelayServerState> state, SourceKey source_key,
                                                        ConnectionHandle connection);

// Copies both ways until both sides have finished (each end finishing the other's sending
// side), or until the first error, which calls `abandon` (it must make both streams' waits
// fail) so the other direction ends too.
boost::asio::awaitable<void> copy_both_ways(core::net::ByteStream& a, core::net::ByteStream& b,
                                            std::function<void()> abandon);

}  // namespace venlox::relay
