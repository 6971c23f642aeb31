#pragma once
// The local SOCKS5 shim: a loopback CONNECT-only proxy, no authentication, through which
// the program's own HTTP traffic enters the overlay. Per connection the target host and
// the shared overlay mode decide between a circuit (through the connector) and a direct
// TCP connection; then bytes are copied both ways until both directions end. Only sockets
// of this process's effective user are served; others are closed without a byte.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/net/byte_stream.hpp"
#include "venlox/relay/exit.hpp"
#include "venlox/relay/socket_owner.hpp"

namespace venlox::relay {

// The overlay mode as the shared cell holds it.
inline constexpr std::uint8_t kShimModeOff = 0;
inline constexpr std::uint8_t kShimModePrefer = 1;
inline constexpr std::uint8_t kShimModeStrict = 2;

// Ways to shut open connections, each registered while its connection is served. The shim
// keeps two: the connections prefer let go direct for a listed host because no circuit opened
// (the mode is read once per connection and an HTTP client keeps its connections, so without
// them a switch to strict would leave such a connection carrying the listed host's requests
// direct), and every connection the accept task served (an HTTP client's idle connection
// would otherwise keep its circuit, and the overlay behind it, for as long as the client
// lives, after the shim has stopped).
class ConnectionShutters {
 public:
  // Registers the way to shut one connection; the id takes it off again. Once closed, the
  // connection is shut at once.
  std::uint64_t add(std::function<void()> shut);
  void remove(std::uint64_t id);
  // Shuts every registered connection (each stays registered until its own task ends).
  void shut_all();
  // Shuts every registered connection, and each one registered from now on.
  void close();

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> open_;
};

struct ShimPolicy {
  std::vector<AllowEntry> overlay_hosts;  // the hosts of the program's own endpoints
  std::shared_ptr<std::atomic<std::uint8_t>> mode_cell;  // read once per connection
  std::shared_ptr<ConnectionShutters> fallbacks = std::make_shared<ConnectionShutters>();
};

// How the mode changes while the shim runs: the cell takes the new mode, and a change to
// strict then shuts the direct fallbacks prefer opened, so none outlives the switch.
void switch_shim_mode(const ShimPolicy& policy, std::uint8_t mode);

enum class ShimRoute : std::uint8_t { OverlayOnly, OverlayThenDirect, Direct };

ShimRoute choose_shim_route(const ShimPolicy& policy, std::string_view host);

// What the shim hands an overlay CONNECT to: the overlay's pool (or the holder that
// forwards to the current one), which builds a circuit for it.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual boost::asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> connect(
      std::string host, std::uint16_t port) = 0;
};

// What the shim needs beyond the policy and the connector: the blocking pool the owner check
// reads the socket tables on, and that check's inputs (the live /proc tables and this
// process's effective uid, unless a test gives others).
struct ShimContext {
  boost::asio::thread_pool* blocking = nullptr;
  ProcTableReader read_table = proc_net_reader();
  uid_t uid = 0;  // the user whose sockets are served
};
ShimContext shim_context(boost::asio::thread_pool& blocking);

// One accepted connection, start to end; its error is the connection's own and is dropped.
// With `served`, the connection is registered there while it is served, so that closing it
// shuts the connection (the circuit or direct connection behind it too).
boost::asio::awaitable<std::expected<void, std::string>> serve_socks_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<const ShimPolicy> policy,
    std::shared_ptr<Connector> connector, std::shared_ptr<const ShimContext> context,
    std::shared_ptr<ConnectionShutters> served = nullptr);

// Accepts until the listener fails (its owner closing it ends the task too), one independent
// task per connection, each served on `serve_on`. When it ends the listener is closed and
// every connection it served is shut: what the shim carried ends with it.
boost::asio::awaitable<void> shim_accept_task(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                              boost::asio::any_io_executor serve_on,
                                              std::shared_ptr<const ShimPolicy> policy,
                                              std::shared_ptr<Connector> connector,
                                              std::shared_ptr<const ShimContext> context);

}  // namespace venlox::relay
