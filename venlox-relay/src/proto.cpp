#include "venlox/relay/proto.hpp"

#include <fmt/format.h>

#include "venlox/core/digest_text.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace asio = boost::asio;

namespace {

// The wire code of each reason, by table: the enum's order is not the wire's.
struct StatusCodeEntry {
  std::uint8_t code;
  RejectReason reason;
};
constexpr std::array<StatusCodeEntry, 8> kStatusCodes = {{
    {1, RejectReason::NotAllowed},
    {2, RejectReason::Unauthorized},
    {3, RejectReason::DialFailed},
    {4, RejectReason::BadRequest},
    {5, RejectReason::Internal},
    {6, RejectReason::RateLimited},
    {7, RejectReason::ExtendFailed},
    {8, RejectReason::AnchorRequired},
}};

ProtoError malformed(std::string what) { return ProtoError(RelayLinkError::Malformed{std::move(what)}); }
ProtoError io_error(std::error_code error) { return ProtoError(RelayLinkError::Io{error}); }

ProtoTask<void> fill(ByteStream& stream, std::span<std::uint8_t> into) {
  auto read = co_await core::net::read_exact(stream, into);
  if (!read) co_return std::unexpected(io_error(read.error()));
  co_return ProtoResult<void>{};
}

template <std::size_t N>
ProtoTask<std::array<std::uint8_t, N>> read_array(ByteStream& stream) {
  std::array<std::uint8_t, N> out{};
  if (auto r = co_await fill(stream, out); !r) co_return std::unexpected(r.error());
  co_return out;
}

template <class T>
ProtoTask<T> read_be(ByteStream& stream) {
  auto bytes = co_await read_array<sizeof(T)>(stream);
  if (!bytes) co_return std::unexpected(bytes.error());
  T value = 0;
  for (std::uint8_t b : *bytes) value = static_cast<T>((value << 8) | b);
  co_return value;
}

template <class T>
ProtoTask<void> write_be(ByteStream& stream, T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  co_return co_await write_all(stream, bytes);
}

ProtoTask<void> flush(ByteStream& stream) {
  auto flushed = co_await stream.flush();
  if (!flushed) co_return std::unexpected(io_error(flushed.error()));
  co_return ProtoResult<void>{};
}

ProtoTask<void> write_header(ByteStream& stream, std::uint8_t version, MessageType type) {
  const std::array<std::uint8_t, 2> header = {version, static_cast<std::uint8_t>(type)};
  co_return co_await write_all(stream, header);
}

// A u16 length checked against [min, max] before the bytes it announces are read.
ProtoTask<crypto::Bytes> read_bounded(ByteStream& stream, std::size_t min, std::size_t max, std::string_view refusal) {
  auto length = co_await read_u16(stream);
  if (!length) co_return std::unexpected(length.error());
  if (*length < min || *length > max) co_return std::unexpected(malformed(std::string(refusal)));
  co_return co_await read_exact(stream, *length);
}

// A tunnel frame past the ceiling: the system's own "Message too long" would say nothing of
// the tunnel, so it carries its own text; it still compares equal to `errc::message_size`.
class TunnelCeilingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel"; }
  std::string message(int) const override { return "tunnelled datagram exceeds the ceiling"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::message_size);
  }
};

std::error_code too_long() {
  static const TunnelCeilingCategory category;
  return {1, category};
}

#define VENLOX_PROTO_TRY(var, expr)                              \
  auto var = co_await (expr);                                   \
  if (!var) co_return std::unexpected(std::move(var.error()))

}  // namespace

std::uint8_t relay_status_code(RejectReason reason) {
  for (const auto& entry : kStatusCodes)
    if (entry.reason == reason) return entry.code;
  return 5;
}

RejectReason relay_status_from_code(std::uint8_t code) {
  for (const auto& entry : kStatusCodes)
    if (entry.code == code) return entry.reason;
  return RejectReason::Internal;
}

ProtoTask<std::uint8_t> read_u8(ByteStream& stream) { co_return co_await read_be<std::uint8_t>(stream); }
ProtoTask<std::uint16_t> read_u16(ByteStream& stream) { co_return co_await read_be<std::uint16_t>(stream); }
ProtoTask<std::uint32_t> read_u32(ByteStream& stream) { co_return co_await read_be<std::uint32_t>(stream); }
ProtoTask<std::uint64_t> read_u64(ByteStream& stream) { co_return co_await read_be<std::uint64_t>(stream); }

ProtoTask<crypto::Bytes> read_exact(ByteStream& stream, std::size_t count) {
  crypto::Bytes out(count);
  if (auto r = co_await fill(stream, out); !r) co_return std::unexpected(r.error());
  co_return out;
}

ProtoTask<std::string> read_str(ByteStream& stream) {
  VENLOX_PROTO_TRY(bytes, read_bounded(stream, 0, kMaxStrLength, "string too long"));
  std::string text(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(text)) co_return std::unexpected(malformed("invalid utf-8"));
  co_return text;
}

ProtoTask<asio::ip::address> read_addr(ByteStream& stream) {
  VENLOX_PROTO_TRY(family, read_u8(stream));
  if (*family == 4) {
    VENLOX_PROTO_TRY(bytes, read_array<4>(stream));
    co_return asio::ip::address(asio::ip::address_v4(*bytes));
  }
  if (*family == 6) {
    VENLOX_PROTO_TRY(bytes, read_array<16>(stream));
    co_return asio::ip::address(asio::ip::address_v6(*bytes));
  }
  co_return std::unexpected(malformed("bad address family"));
}

ProtoTask<void> write_u8(ByteStream& stream, std::uint8_t value) { co_return co_await write_be(stream, value); }
ProtoTask<void> write_u16(ByteStream& stream, std::uint16_t value) { co_return co_await write_be(stream, value); }
ProtoTask<void> write_u32(ByteStream& stream, std::uint32_t value) { co_return co_await write_be(stream, value); }
ProtoTask<void> write_u64(ByteStream& stream, std::uint64_t value) { co_return co_await write_be(stream, value); }

ProtoTask<void> write_all(ByteStream& stream, crypto::ByteView bytes) {
  auto written = co_await stream.write(bytes);
  if (!written) co_return std::unexpected(io_error(written.error()));
  co_return ProtoResult<void>{};
}

ProtoTask<void> write_str(ByteStream& stream, std::string_view text) {
  if (text.size() > kMaxStrLength) co_return std::unexpected(malformed("string too long"));
  VENLOX_PROTO_TRY(length, write_u16(stream, static_cast<std::uint16_t>(text.size())));
  co_return co_await write_all(stream, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

ProtoTask<MessageHeader> read_header(ByteStream& stream) {
  VENLOX_PROTO_TRY(version, read_u8(stream));
  if (*version != 3 && *version != 4) co_return std::unexpected(ProtoError(RelayLinkError::BadVersion{*version}));
  VENLOX_PROTO_TRY(type, read_u8(stream));
  co_return MessageHeader{*version, *type};
}

ProtoTask<PeerAuth> read_peer_auth(ByteStream& stream) {
  PeerAuth auth;
  VENLOX_PROTO_TRY(user_id, read_str(stream));
  auth.user_id = std::move(*user_id);
  VENLOX_PROTO_TRY(device_id, read_str(stream));
  auth.device_id = std::move(*device_id);
  VENLOX_PROTO_TRY(ed25519, read_array<32>(stream));
  auth.ed25519_device_pub = *ed25519;
  VENLOX_PROTO_TRY(mldsa, read_exact(stream, kMldsaPublicKeySize));
  auth.mldsa_device_pub = std::move(*mldsa);
  VENLOX_PROTO_TRY(account, read_exact(stream, kMldsaPublicKeySize));
  auth.account_id_pub = std::move(*account);
  VENLOX_PROTO_TRY(identity_version, read_u32(stream));
  auth.cert_identity_version = *identity_version;
  VENLOX_PROTO_TRY(issued_at, read_u64(stream));
  auth.cert_issued_at = *issued_at;
  VENLOX_PROTO_TRY(cert_signature, read_exact(stream, kMldsaSignatureSize));
  auth.cert_signature = std::move(*cert_signature);
  VENLOX_PROTO_TRY(timestamp, read_u64(stream));
  auth.timestamp = *timestamp;
  VENLOX_PROTO_TRY(nonce_length, read_u8(stream));
  if (*nonce_length != kNonceSize) co_return std::unexpected(malformed("bad nonce length"));
  VENLOX_PROTO_TRY(nonce, read_array<kNonceSize>(stream));
  auth.nonce = *nonce;
  VENLOX_PROTO_TRY(signature, read_exact(stream, kMldsaSignatureSize));
  auth.signature = std::move(*signature);
  co_return auth;
}

ProtoTask<AccountAnchor> read_account_anchor(ByteStream& stream) {
  AccountAnchor anchor;
  VENLOX_PROTO_TRY(leaf, read_bounded(stream, 0, kMaxAnchorLeaf, "anchor leaf too long"));
  anchor.leaf = std::move(*leaf);
  VENLOX_PROTO_TRY(leaf_index, read_u64(stream));
  anchor.leaf_index = *leaf_index;
  VENLOX_PROTO_TRY(tree_size, read_u64(stream));
  anchor.tree_size = *tree_size;
  VENLOX_PROTO_TRY(path_length, read_u8(stream));
  if (*path_length > kMaxAuditPath) co_return std::unexpected(malformed("anchor audit path too long"));
  anchor.audit_path.reserve(*path_length);
  for (std::size_t i = 0; i < *path_length; ++i) {
    VENLOX_PROTO_TRY(node, read_array<32>(stream));
    anchor.audit_path.push_back(*node);
  }
  VENLOX_PROTO_TRY(tree_head_timestamp, read_u64(stream));
  anchor.tree_head_timestamp = *tree_head_timestamp;
  VENLOX_PROTO_TRY(root, read_array<32>(stream));
  anchor.tree_head_root = *root;
  VENLOX_PROTO_TRY(signature, read_exact(stream, kMldsaSignatureSize));
  anchor.tree_head_signature = std::move(*signature);
  co_return anchor;
}

ProtoTask<RelayRequest> read_request_body(ByteStream& stream, MessageHeader header) {
  const auto type = static_cast<MessageType>(header.type);
  if (type == MessageType::Connect) {
    VENLOX_PROTO_TRY(host, read_str(stream));
    VENLOX_PROTO_TRY(port, read_u16(stream));
    co_return ConnectRequest{std::move(*host), *port};
  }
  if (type == MessageType::Extend && header.version == 4) {
    VENLOX_PROTO_TRY(address, read_addr(stream));
    VENLOX_PROTO_TRY(port, read_u16(stream));
    VENLOX_PROTO_TRY(fingerprint, read_array<32>(stream));
    co_return ExtendRequest{*address, *port, *fingerprint};
  }
  if (type == MessageType::Park && header.version == 4) {
    VENLOX_PROTO_TRY(leaf, read_bounded(stream, 1, kMaxRelayLeaf, "bad relay leaf length"));
    co_return ParkRequest{std::move(*leaf)};
  }
  co_return std::unexpected(ProtoError(RelayLinkError::BadMessageType{header.type}));
}

ProtoTask<RelayRequest> read_request(ByteStream& stream) {
  VENLOX_PROTO_TRY(header, read_header(stream));
  co_return co_await read_request_body(stream, *header);
}

ProtoTask<void> write_hello(ByteStream& stream, std::uint8_t version, const PeerAuth& auth) {
  // The texts are checked before the header goes out, the key and signature sizes before
  // the first fixed-size field.
  if (auth.user_id.size() > kMaxStrLength || auth.device_id.size() > kMaxStrLength)
    co_return std::unexpected(malformed("string too long"));
  VENLOX_PROTO_TRY(header, write_header(stream, version, MessageType::Hello));
  VENLOX_PROTO_TRY(user_id, write_str(stream, auth.user_id));
  VENLOX_PROTO_TRY(device_id, write_str(stream, auth.device_id));
  if (auth.mldsa_device_pub.size() != kMldsaPublicKeySize || auth.account_id_pub.size() != kMldsaPublicKeySize ||
      auth.cert_signature.size() != kMldsaSignatureSize || auth.signature.size() != kMldsaSignatureSize) {
    co_return std::unexpected(malformed("bad post-quantum field length"));
  }
  VENLOX_PROTO_TRY(ed25519, write_all(stream, auth.ed25519_device_pub));
  VENLOX_PROTO_TRY(mldsa, write_all(stream, auth.mldsa_device_pub));
  VENLOX_PROTO_TRY(account, write_all(stream, auth.account_id_pub));
  VENLOX_PROTO_TRY(identity_version, write_u32(stream, auth.cert_identity_version));
  VENLOX_PROTO_TRY(issued_at, write_u64(stream, auth.cert_issued_at));
  VENLOX_PROTO_TRY(cert_signature, write_all(stream, auth.cert_signature));
  VENLOX_PROTO_TRY(timestamp, write_u64(stream, auth.timestamp));
  VENLOX_PROTO_TRY(nonce_length, write_u8(stream, static_cast<std::uint8_t>(kNonceSize)));
  VENLOX_PROTO_TRY(nonce, write_all(stream, auth.nonce));
  VENLOX_PROTO_TRY(signature, write_all(stream, auth.signature));
  co_return co_await flush(stream);
}

ProtoTask<void> write_anchor(ByteStream& stream, const AccountAnchor& anchor) {
  if (anchor.leaf.size() > kMaxAnchorLeaf) co_return std::unexpected(malformed("anchor leaf too long"));
  if (anchor.audit_path.size() > kMaxAuditPath) co_return std::unexpected(malformed("anchor audit path too long"));
  if (anchor.tree_head_signature.size() != kMldsaSignatureSize)
    co_return std::unexpected(malformed("bad post-quantum field length"));
  VENLOX_PROTO_TRY(header, write_header(stream, 4, MessageType::Anchor));
  VENLOX_PROTO_TRY(leaf_length, write_u16(stream, static_cast<std::uint16_t>(anchor.leaf.size())));
  VENLOX_PROTO_TRY(leaf, write_all(stream, anchor.leaf));
  VENLOX_PROTO_TRY(leaf_index, write_u64(stream, anchor.leaf_index));
  VENLOX_PROTO_TRY(tree_size, write_u64(stream, anchor.tree_size));
  VENLOX_PROTO_TRY(path_length, write_u8(stream, static_cast<std::uint8_t>(anchor.audit_path.size())));
  for (const auto& node : anchor.audit_path) {
    VENLOX_PROTO_TRY(written, write_all(stream, node));
  }
  VENLOX_PROTO_TRY(timestamp, write_u64(stream, anchor.tree_head_timestamp));
  VENLOX_PROTO_TRY(root, write_all(stream, anchor.tree_head_root));
  VENLOX_PROTO_TRY(signature, write_all(stream, anchor.tree_head_signature));
  co_return co_await flush(stream);
}

ProtoTask<void> write_connect(ByteStream& stream, std::uint8_t version, const ConnectRequest& request) {
  if (request.host.size() > kMaxStrLength) co_return std::unexpected(malformed("string too long"));
  VENLOX_PROTO_TRY(header, write_header(stream, version, MessageType::Connect));
  VENLOX_PROTO_TRY(host, write_str(stream, request.host));
  VENLOX_PROTO_TRY(port, write_u16(stream, request.port));
  co_return co_await flush(stream);
}

ProtoTask<void> write_extend(ByteStream& stream, const ExtendRequest& request) {
  VENLOX_PROTO_TRY(header, write_header(stream, 4, MessageType::Extend));
  if (request.address.is_v6()) {
    VENLOX_PROTO_TRY(family, write_u8(stream, 6));
    VENLOX_PROTO_TRY(address, write_all(stream, request.address.to_v6().to_bytes()));
  } else {
    VENLOX_PROTO_TRY(family, write_u8(stream, 4));
    VENLOX_PROTO_TRY(address, write_all(stream, request.address.to_v4().to_bytes()));
  }
  VENLOX_PROTO_TRY(port, write_u16(stream, request.port));
  VENLOX_PROTO_TRY(fingerprint, write_all(stream, request.fingerprint));
  co_return co_await flush(stream);
}

ProtoTask<void> write_open(ByteStream& stream) {
  VENLOX_PROTO_TRY(header, write_header(stream, 4, MessageType::Open));
  co_return co_await flush(stream);
}

ProtoTask<void> write_park(ByteStream& stream, crypto::ByteView relay_leaf) {
  if (relay_leaf.empty() || relay_leaf.size() > kMaxRelayLeaf) co_return std::unexpected(malformed("bad relay leaf length"));
  VENLOX_PROTO_TRY(header, write_header(stream, 4, MessageType::Park));
  VENLOX_PROTO_TRY(length, write_u16(stream, static_cast<std::uint16_t>(relay_leaf.size())));
  VENLOX_PROTO_TRY(leaf, write_all(stream, relay_leaf));
  co_return co_await flush(stream);
}

std::uint8_t reply_version(std::uint8_t opening_version) {
  return opening_version == 3 || opening_version == 4 ? opening_version : 3;
}

ProtoTask<void> write_status_reply(ByteStream& stream, std::uint8_t opening_version,
                                   std::optional<RejectReason> status) {
  const std::uint8_t version = reply_version(opening_version);
  if (!status) {
    const std::array<std::uint8_t, 2> accepted = {version, 0};
    VENLOX_PROTO_TRY(written, write_all(stream, accepted));
  } else {
    const std::array<std::uint8_t, 5> refused = {version, 1, relay_status_code(*status), 0, 0};
    VENLOX_PROTO_TRY(written, write_all(stream, refused));
  }
  co_return co_await flush(stream);
}

ProtoTask<void> read_status_reply(ByteStream& stream) {
  VENLOX_PROTO_TRY(version, read_u8(stream));
  if (*version != 3 && *version != 4) co_return std::unexpected(ProtoError(RelayLinkError::BadVersion{*version}));
  VENLOX_PROTO_TRY(outcome, read_u8(stream));
  if (*outcome == 0) co_return ProtoResult<void>{};
  if (*outcome != 1) co_return std::unexpected(malformed("bad status"));
  VENLOX_PROTO_TRY(code, read_u8(stream));
  VENLOX_PROTO_TRY(detail, read_str(stream));  // read by the text rules, then dropped
  co_return std::unexpected(ProtoError(RelayLinkError::Rejected{relay_status_from_code(*code)}));
}

std::string auth_statement(std::string_view user_id, std::string_view device_id, std::uint64_t timestamp,
                           std::span<const std::uint8_t, kNonceSize> nonce) {
  return fmt::format("venlox-relay-v3\n{}\n{}\n{}\n{}", user_id, device_id, timestamp, core::sha256_hex(nonce));
}

ProtoTask<std::optional<crypto::Bytes>> read_tunnel_frame(ByteStream& stream) {
  // The first length byte may meet a clean end: the tunnel is over.
  std::array<std::uint8_t, 1> first{};
  auto got = co_await stream.read_some(first);
  if (!got) co_return std::unexpected(io_error(got.error()));
  if (*got == 0) co_return std::optional<crypto::Bytes>{};
  VENLOX_PROTO_TRY(second, read_u8(stream));
  const std::size_t length = (std::size_t{first[0]} << 8) | *second;
  if (length > kMaxTunnelDatagram) co_return std::unexpected(io_error(too_long()));
  VENLOX_PROTO_TRY(datagram, read_exact(stream, length));
  co_return std::optional<crypto::Bytes>(std::move(*datagram));
}

ProtoTask<void> write_tunnel_frame(ByteStream& stream, crypto::ByteView datagram) {
  if (datagram.size() > kMaxTunnelDatagram) co_return std::unexpected(io_error(too_long()));
  VENLOX_PROTO_TRY(length, write_u16(stream, static_cast<std::uint16_t>(datagram.size())));
  VENLOX_PROTO_TRY(written, write_all(stream, datagram));
  co_return co_await flush(stream);
}

bool append_tunnel_frame(std::vector<std::uint8_t>& batch, crypto::ByteView datagram) {
  if (datagram.size() > kMaxTunnelDatagram) return false;
  batch.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  batch.push_back(static_cast<std::uint8_t>(datagram.size() & 0xff));
  batch.insert(batch.end(), datagram.begin(), datagram.end());
  return true;
}

ProtoTask<void> read_tunnel_frames(ByteStream& stream, const std::function<void(crypto::Bytes datagram)>& deliver) {
  const std::function<void(std::span<const std::uint8_t>)> copy_out = [&deliver](std::span<const std::uint8_t> datagram) {
    deliver(crypto::Bytes(datagram.begin(), datagram.end()));
  };
  const std::function<void()> nothing = [] {};
  co_return co_await read_tunnel_frame_bursts(stream, copy_out, nothing);
}

ProtoTask<void> read_tunnel_frame_bursts(ByteStream& stream,
                                         const std::function<void(std::span<const std::uint8_t> datagram)>& deliver,
                                         const std::function<void()>& burst_end) {
  // Room for many frames; what a read leaves of a frame moves to the front for the next.
  std::vector<std::uint8_t> buffer(16 * (kMaxTunnelDatagram + 2));
  std::size_t held = 0;
  for (;;) {
    std::size_t at = 0;
    while (held - at >= 2) {
      const std::size_t length = (std::size_t{buffer[at]} << 8) | buffer[at + 1];
      if (length > kMaxTunnelDatagram) co_return std::unexpected(io_error(too_long()));
      if (held - at < 2 + length) break;
      deliver(std::span<const std::uint8_t>(buffer.data() + at + 2, length));
      at += 2 + length;
    }
    burst_end();
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.begin() + static_cast<std::ptrdiff_t>(held),
              buffer.begin());
    held -= at;
    auto got = co_await stream.read_some(std::span(buffer.data() + held, buffer.size() - held));
    if (!got) co_return std::unexpected(io_error(got.error()));
    if (*got == 0) {
      if (held != 0) co_return std::unexpected(io_error(std::make_error_code(std::errc::connection_aborted)));
      co_return ProtoResult<void>{};
    }
    held += *got;
  }
}

#undef VENLOX_PROTO_TRY

}  // namespace venlox::relay
