#pragma once
// Every byte that crosses a relay stream: the requester's messages, the relay's status
// reply, and the datagram frames of park tunnels. Readers bound every variable field before
// any memory is reserved for it and stop before the field's bytes when a bound fails;
// writers check every bound before their first byte. Written once over ByteStream, so a
// QUIC stream, an onion layer and a TCP socket behave the same.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "venlox/core/net/byte_stream.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/errors.hpp"

namespace venlox::relay {

using core::net::ByteStream;

// The codec's error value is the relay link's error: one type for both.
using ProtoError = RelayLinkError;
template <class T>
using ProtoResult = std::expected<T, ProtoError>;
template <class T>
using ProtoTask = boost::asio::awaitable<ProtoResult<T>>;

inline constexpr std::string_view kAlpnRelayV4 = "venlox-relay/4";
inline constexpr std::string_view kAlpnRelayV3 = "venlox-relay/3";
inline constexpr std::string_view kAlpnOnion = "venlox-onion/1";
inline constexpr std::string_view kOnionServerName = "venlox-relay";

inline constexpr std::size_t kMaxStrLength = 1024;
inline constexpr std::size_t kMaxAnchorLeaf = 4096;
inline constexpr std::size_t kMaxAuditPath = 64;
inline constexpr std::size_t kMaxRelayLeaf = 8192;
inline constexpr std::size_t kMaxTunnelDatagram = 4096;
inline constexpr std::size_t kMldsaPublicKeySize = 1312;
inline constexpr std::size_t kMldsaSignatureSize = 2420;
inline constexpr std::size_t kNonceSize = 32;

enum class MessageType : std::uint8_t { Hello = 1, Connect = 2, Extend = 3, Open = 4, Anchor = 5, Park = 6 };

// The status codes on the wire and the reasons they stand for. Codes outside 1..8 read as
// Internal.
std::uint8_t relay_status_code(RejectReason reason);
RejectReason relay_status_from_code(std::uint8_t code);

struct PeerAuth {
  std::string user_id;
  std::string device_id;
  std::array<std::uint8_t, 32> ed25519_device_pub{};
  crypto::Bytes mldsa_device_pub;  // 1,312 bytes
  crypto::Bytes account_id_pub;    // 1,312 bytes
  std::uint32_t cert_identity_version = 0;
  std::uint64_t cert_issued_at = 0;
  crypto::Bytes cert_signature;  // 2,420 bytes
  std::uint64_t timestamp = 0;
  std::array<std::uint8_t, kNonceSize> nonce{};
  crypto::Bytes signature;  // 2,420 bytes
};

struct AccountAnchor {
  crypto::Bytes leaf;  // 0 to 4,096 bytes
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  std::vector<std::array<std::uint8_t, 32>> audit_path;  // at most 64 nodes
  std::uint64_t tree_head_timestamp = 0;                 // milliseconds
  std::array<std::uint8_t, 32> tree_head_root{};
  crypto::Bytes tree_head_signature;  // 2,420 bytes
};

struct ConnectRequest {
  std::string host;
  std::uint16_t port = 0;
};
struct ExtendRequest {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> fingerprint{};
};
struct ParkRequest {
  crypto::Bytes relay_leaf;  // 1 to 8,192 bytes
};
using RelayRequest = std::variant<ConnectRequest, ExtendRequest, ParkRequest>;

struct MessageHeader {
  std::uint8_t version = 0;  // 3 or 4
  std::uint8_t type = 0;
};

// Primitive fields.
ProtoTask<std::uint8_t> read_u8(ByteStream& stream);
ProtoTask<std::uint16_t> read_u16(ByteStream& stream);
ProtoTask<std::uint32_t> read_u32(ByteStream& stream);
ProtoTask<std::uint64_t> read_u64(ByteStream& stream);
ProtoTask<crypto::Bytes> read_exact(ByteStream& stream, std::size_t count);
ProtoTask<std::string> read_str(ByteStream& stream);
ProtoTask<boost::asio::ip::address> read_addr(ByteStream& stream);
ProtoTask<void> write_u8(ByteStream& stream, std::uint8_t value);
ProtoTask<void> write_u16(ByteStream& stream, std::uint16_t value);
ProtoTask<void> write_u32(ByteStream& stream, std::uint32_t value);
ProtoTask<void> write_u64(ByteStream& stream, std::uint64_t value);
ProtoTask<void> write_str(ByteStream& stream, std::string_view text);
ProtoTask<void> write_all(ByteStream& stream, crypto::ByteView bytes);

// The two header bytes of a message; a version other than 3 or 4 is BadVersion.
ProtoTask<MessageHeader> read_header(ByteStream& stream);
ProtoTask<PeerAuth> read_peer_auth(ByteStream& stream);
ProtoTask<AccountAnchor> read_account_anchor(ByteStream& stream);
// The body of a request whose header has been read: Connect at either version, Extend and
// Park at version 4; any other type (or those two at version 3) is BadMessageType.
ProtoTask<RelayRequest> read_request_body(ByteStream& stream, MessageHeader header);
// A request's header and body.
ProtoTask<RelayRequest> read_request(ByteStream& stream);

ProtoTask<void> write_hello(ByteStream& stream, std::uint8_t version, const PeerAuth& auth);
ProtoTask<void> write_anchor(ByteStream& stream, const AccountAnchor& anchor);
ProtoTask<void> write_connect(ByteStream& stream, std::uint8_t version, const ConnectRequest& request);
ProtoTask<void> write_extend(ByteStream& stream, const ExtendRequest& request);
ProtoTask<void> write_open(ByteStream& stream);
ProtoTask<void> write_park(ByteStream& stream, crypto::ByteView relay_leaf);

// The reply's version byte is the opening message's when that was 3 or 4, otherwise 3.
std::uint8_t reply_version(std::uint8_t opening_version);
// [version, 0] for success; [version, 1, code, 0, 0] for a refusal with `status`.
ProtoTask<void> write_status_reply(ByteStream& stream, std::uint8_t opening_version,
                                   std::optional<RejectReason> status);
// Success, Rejected with the status, or the error of a reply that cannot be read.
ProtoTask<void> read_status_reply(ByteStream& stream);

// The text a device signs in Hello: five lines joined by line feeds, none at the end.
std::string auth_statement(std::string_view user_id, std::string_view device_id, std::uint64_t timestamp,
                           std::span<const std::uint8_t, kNonceSize> nonce);

// Park tunnel frames: a 16-bit length of at most 4,096 and one datagram. Reading at a clean
// end of stream (before a frame's first byte) gives none. A longer datagram is an I/O error
// (message too long) on either side.
ProtoTask<std::optional<crypto::Bytes>> read_tunnel_frame(ByteStream& stream);
ProtoTask<void> write_tunnel_frame(ByteStream& stream, crypto::ByteView datagram);
// The same frames in bulk, for the tunnel pumps: a datagram's frame appended to a batch that
// one write carries (false, nothing appended, past the ceiling); and the frames of a stream
// read in large pieces, each datagram handed to `deliver` as it is cut out, until a clean end
// (success) or an error (a length past the ceiling is message too long). A read or a write
// per frame would cost a hop onto the connection's strand per datagram.
bool append_tunnel_frame(std::vector<std::uint8_t>& batch, crypto::ByteView datagram);
ProtoTask<void> read_tunnel_frames(ByteStream& stream, const std::function<void(crypto::Bytes datagram)>& deliver);
// The same, with `burst_end` called each time the frames read so far are all delivered and
// the reader is about to wait for more: a deliverer that gathers datagrams sends them then.
ProtoTask<void> read_tunnel_frame_bursts(ByteStream& stream,
                                         const std::function<void(std::span<const std::uint8_t> datagram)>& deliver,
                                         const std::function<void()>& burst_end);

}  // namespace venlox::relay
