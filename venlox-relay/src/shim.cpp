#include "venlox/relay/shim.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/core/runtime.hpp"
#include "venlox/relay/client.hpp"
#include "venlox/relay/stream_handler.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::net::ByteStream;
using core::net::TcpByteStream;

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kReplySucceeded = 0x00;
constexpr std::uint8_t kReplyGeneralFailure = 0x01;
constexpr std::uint8_t kReplyHostUnreachable = 0x04;
constexpr std::uint8_t kReplyNotSupported = 0x07;

using Served = std::expected<void, std::string>;

std::string io_text(const std::error_code& error) { return "io: " + error.message(); }

asio::awaitable<std::expected<std::uint8_t, std::string>> read_byte(ByteStream& stream) {
  std::array<std::uint8_t, 1> byte{};
  auto reading = core::net::read_exact(stream, byte);
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(io_text(read.error()));
  co_return byte[0];
}

asio::awaitable<std::expected<void, std::string>> read_bytes(ByteStream& stream, std::span<std::uint8_t> into) {
  auto reading = core::net::read_exact(stream, into);
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(io_text(read.error()));
  co_return Served{};
}

asio::awaitable<Served> send(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  auto writing = stream.write(bytes);
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(io_text(written.error()));
  auto flushing = stream.flush();
  if (auto flushed = co_await std::move(flushing); !flushed) co_return std::unexpected(io_text(flushed.error()));
  co_return Served{};
}

// Every reply reports the bound address as 0.0.0.0 port 0.
asio::awaitable<Served> send_reply(ByteStream& stream, std::uint8_t code) {
  const std::array<std::uint8_t, 10> reply{kSocksVersion, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  auto sending = send(stream, reply);
  co_return co_await std::move(sending);
}

#define VENLOX_SHIM_TRY(name, expr)                                 \
  auto name##_call = (expr);                                        \
  auto name = co_await std::move(name##_call);                      \
  if (!name) co_return std::unexpected(std::move(name.error()))

// The destination of a request by its address type: the host text, or none for an address
// type the shim does not know (the caller answers 0x07).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_destination(ByteStream& stream,
                                                                                         std::uint8_t atyp) {
  if (atyp == 0x01) {
    asio::ip::address_v4::bytes_type bytes{};
    VENLOX_SHIM_TRY(read, read_bytes(stream, bytes));
    co_return std::optional<std::string>(asio::ip::address_v4(bytes).to_string());
  }
  if (atyp == 0x04) {
    asio::ip::address_v6::bytes_type bytes{};
    VENLOX_SHIM_TRY(read, read_bytes(stream, bytes));
    co_return std::optional<std::string>(asio::ip::address_v6(bytes).to_string());
  }
  if (atyp == 0x03) {
    VENLOX_SHIM_TRY(length, read_byte(stream));
    std::string name(*length, '\0');
    VENLOX_SHIM_TRY(read, read_bytes(stream, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())));
    if (!text::is_valid_utf8(name)) co_return std::unexpected(std::string("invalid domain in SOCKS request"));
    co_return std::optional<std::string>(std::move(name));
  }
  co_return std::optional<std::string>{};
}

// A direct connection is an exit with no host overrides: the system resolver's addresses in order.
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_direct(std::string host,
                                                                                    std::uint16_t port) {
  const HostOverrides no_overrides;
  auto connecting = connect_exit(std::move(host), port, no_overrides);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(socket.error().message());
  co_return std::make_unique<TcpByteStream>(std::move(*socket));
}

struct Outgoing {
  std::unique_ptr<ByteStream> stream;
  bool fell_back = false;  // prefer went direct because no circuit opened
};

asio::awaitable<std::expected<Outgoing, std::string>> open_outgoing(ShimRoute route, Connector* connector,
                                                                    const std::string& host, std::uint16_t port) {
  if (route != ShimRoute::Direct) {
    // No connector counts as a circuit that did not open.
    std::string failure = "overlay: no connector";
    if (connector != nullptr) {
      auto connecting = connector->connect(host, port);
      auto stream = co_await std::move(connecting);
      if (stream) co_return Outgoing{.stream = std::move(*stream)};
      failure = stream.error().display();
    }
    if (route == ShimRoute::OverlayOnly) co_return std::unexpected(std::move(failure));
  }
  auto opening = open_direct(host, port);
  auto direct = co_await std::move(opening);
  if (!direct) co_return std::unexpected(std::move(direct.error()));
  co_return Outgoing{.stream = std::move(*direct), .fell_back = route == ShimRoute::OverlayThenDirect};
}

// A connection's place among the shutters', for as long as it is served. Declared after the
// sockets it shuts, so that it leaves before they close and no shut reaches a reused
// descriptor.
class ShutterRegistration {
 public:
  ShutterRegistration(std::shared_ptr<ConnectionShutters> shutters, std::function<void()> shut)
      : shutters_(std::move(shutters)), id_(shutters_->add(std::move(shut))) {}
  ShutterRegistration(const ShutterRegistration&) = delete;
  ShutterRegistration& operator=(const ShutterRegistration&) = delete;
  ~ShutterRegistration() { shutters_->remove(id_); }

 private:
  std::shared_ptr<ConnectionShutters> shutters_;
  std::uint64_t id_;
};

// Whether the far end of the accepted socket belongs to the served user.
asio::awaitable<bool> peer_is_ours(tcp::socket& socket, const ShimContext& context) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) co_return false;
  const auto ours = socket.local_endpoint(error);
  if (error) co_return false;
  auto looking = core::on_blocking_pool(*context.blocking, [&context, peer, ours] {
    return find_tcp_peer_owner(context.read_table, peer, ours);
  });
  const std::optional<uid_t> owner = co_await std::move(looking);
  co_return owner && *owner == context.uid;
}

}  // namespace

std::uint64_t ConnectionShutters::add(std::function<void()> shut) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  // A connection registering after the close (accepted just before it) is shut here, still
  // under the lock, as the close would have.
  if (closed_) shut();
  open_.emplace(id, std::move(shut));
  return id;
}

void ConnectionShutters::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

void ConnectionShutters::shut_all() {
  // Under the lock: a connection leaves the map before its sockets close, so no shut reaches
  // a descriptor that was closed and reused.
  std::lock_guard lock(mutex_);
  for (auto& [id, shut] : open_) shut();
}

void ConnectionShutters::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, shut] : open_) shut();
}

void switch_shim_mode(const ShimPolicy& policy, std::uint8_t mode) {
  if (policy.mode_cell) policy.mode_cell->store(mode);
  // After the store: a fallback registering later sees strict in the cell and shuts itself.
  if (mode == kShimModeStrict && policy.fallbacks) policy.fallbacks->shut_all();
}

ShimRoute choose_shim_route(const ShimPolicy& policy, std::string_view host) {
  const std::uint8_t mode = policy.mode_cell ? policy.mode_cell->load() : kShimModeOff;
  if (mode != kShimModePrefer && mode != kShimModeStrict) return ShimRoute::Direct;
  const bool listed = std::any_of(policy.overlay_hosts.begin(), policy.overlay_hosts.end(),
                                  [&](const AllowEntry& entry) { return allow_entry_host_matches(entry, host); });
  if (!listed) return ShimRoute::Direct;
  return mode == kShimModePrefer ? ShimRoute::OverlayThenDirect : ShimRoute::OverlayOnly;
}

ShimContext shim_context(asio::thread_pool& blocking) {
  return ShimContext{.blocking = &blocking, .read_table = proc_net_reader(), .uid = ::geteuid()};
}

asio::awaitable<Served> serve_socks_connection(tcp::socket socket, std::shared_ptr<const ShimPolicy> policy,
                                               std::shared_ptr<Connector> connector,
                                               std::shared_ptr<const ShimContext> context,
                                               std::shared_ptr<ConnectionShutters> served) {
  TcpByteStream client(std::move(socket));
  const int client_fd = client.socket().native_handle();
  // From before the first wait: a shim stopping while this connection is looked at or greets
  // must find it. Shutting the client's socket fails each of its waits from then on.
  std::optional<ShutterRegistration> registered;
  if (served) registered.emplace(served, [client_fd] { ::shutdown(client_fd, SHUT_RDWR); });
  auto checking = peer_is_ours(client.socket(), *context);
  // Closed without a byte (when the stream goes, after the registration).
  if (!co_await std::move(checking)) co_return std::unexpected(std::string("SOCKS client is not this user's"));

  VENLOX_SHIM_TRY(version, read_byte(client));
  if (*version != kSocksVersion) co_return std::unexpected(fmt::format("unsupported SOCKS version {}", *version));
  VENLOX_SHIM_TRY(count, read_byte(client));
  std::vector<std::uint8_t> methods(*count);
  VENLOX_SHIM_TRY(methods_read, read_bytes(client, methods));
  if (std::find(methods.begin(), methods.end(), kNoAuthentication) == methods.end()) {
    const std::array<std::uint8_t, 2> refusal{kSocksVersion, kNoAcceptableMethod};
    auto refusing = send(client, refusal);
    co_return co_await std::move(refusing);
  }
  const std::array<std::uint8_t, 2> chosen{kSocksVersion, kNoAuthentication};
  VENLOX_SHIM_TRY(greeted, send(client, chosen));

  std::array<std::uint8_t, 4> request{};  // version, command, reserved, address type
  VENLOX_SHIM_TRY(request_read, read_bytes(client, request));
  if (request[0] != kSocksVersion) {
    co_return std::unexpected(fmt::format("unsupported SOCKS version {} in request", request[0]));
  }
  VENLOX_SHIM_TRY(destination, read_destination(client, request[3]));
  if (!*destination) {
    VENLOX_SHIM_TRY(answered, send_reply(client, kReplyNotSupported));
    co_return std::unexpected(fmt::format("unsupported ATYP {}", request[3]));
  }
  std::array<std::uint8_t, 2> port_bytes{};
  VENLOX_SHIM_TRY(port_read, read_bytes(client, port_bytes));
  const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  if (request[1] != kCommandConnect) {
    auto answering = send_reply(client, kReplyNotSupported);
    co_return co_await std::move(answering);
  }

  const std::string& host = **destination;
  const ShimRoute route = choose_shim_route(*policy, host);
  auto opening = open_outgoing(route, connector.get(), host, port);
  auto outgoing = co_await std::move(opening);
  if (!outgoing) {
    auto answering = send_reply(client, route == ShimRoute::OverlayOnly ? kReplyGeneralFailure : kReplyHostUnreachable);
    co_await std::move(answering);
    co_return std::unexpected(std::move(outgoing.error()));
  }
  auto* direct = dynamic_cast<TcpByteStream*>(outgoing->stream.get());
  const int direct_fd = direct ? direct->socket().native_handle() : -1;
  // A direct fallback ends with a switch to strict; one that opened while the switch was made
  // is refused here, as strict would have refused it.
  std::optional<ShutterRegistration> fallback;
  if (outgoing->fell_back && policy->fallbacks) {
    fallback.emplace(policy->fallbacks, [client_fd, direct_fd] {
      ::shutdown(client_fd, SHUT_RDWR);
      if (direct_fd >= 0) ::shutdown(direct_fd, SHUT_RDWR);
    });
    if (policy->mode_cell && policy->mode_cell->load() == kShimModeStrict) {
      auto answering = send_reply(client, kReplyGeneralFailure);
      co_await std::move(answering);
      co_return std::unexpected(std::string("overlay: the mode turned strict while the direct connection opened"));
    }
  }
  VENLOX_SHIM_TRY(answered, send_reply(client, kReplySucceeded));
  // Both directions copy until each has ended; how the copy ended is nobody's business. A
  // failed direction makes the other's waits fail: the sockets are shut at the system call,
  // and a circuit's connection is closed on its own strand.
  std::shared_ptr<core::net::quic::QuicConnection> circuit_connection;
  if (auto* circuit = dynamic_cast<CircuitStream*>(outgoing->stream.get())) circuit_connection = circuit->connection();
  const auto executor = co_await asio::this_coro::executor;
  std::function<void()> abandon = [client_fd, direct_fd, circuit_connection, executor] {
    ::shutdown(client_fd, SHUT_RDWR);
    if (direct_fd >= 0) ::shutdown(direct_fd, SHUT_RDWR);
    if (circuit_connection) asio::co_spawn(executor, circuit_connection->close(0, std::string()), asio::detached);
  };
  // A stopping shim ends the copy as a failed direction would: the circuit goes with it.
  std::optional<ShutterRegistration> copy_registered;
  if (served) copy_registered.emplace(served, abandon);
  auto copying = copy_both_ways(client, *outgoing->stream, std::move(abandon));
  co_await std::move(copying);
  co_return Served{};
}

asio::awaitable<void> shim_accept_task(std::shared_ptr<tcp::acceptor> listener, asio::any_io_executor serve_on,
                                       std::shared_ptr<const ShimPolicy> policy,
                                       std::shared_ptr<Connector> connector,
                                       std::shared_ptr<const ShimContext> context) {
  auto served = std::make_shared<ConnectionShutters>();
  for (;;) {
    auto [error, socket] = co_await listener->async_accept(serve_on, asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Nothing more is accepted: connections to the address are refused from now on, and
      // those served end, each task letting go of the connector as it does.
      boost::system::error_code ignored;
      listener->close(ignored);
      served->close();
      co_return;
    }
    asio::co_spawn(serve_on, serve_socks_connection(std::move(socket), policy, connector, context, served),
                   asio::detached);
  }
}

#undef VENLOX_SHIM_TRY

}  // namespace venlox::relay
