#pragma once
// The overlay's connector as the pool will be: a fresh circuit over one fixed path for every
// connection the shim hands it, counted; the SOCKS shim on loopback in strict mode; and what
// a command such as curl pointed at it prints.
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay_harness.hpp"
#include "venlox/relay/client.hpp"
#include "venlox/relay/shim.hpp"

namespace venlox::relay::testing {

class PathConnector final : public Connector {
 public:
  PathConnector(boost::asio::thread_pool& blocking, RelayPath path, SharedRelayIdentity identity)
      : blocking_(blocking), path_(std::move(path)), identity_(std::move(identity)) {}
  boost::asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> connect(std::string host,
                                                                                           std::uint16_t port) override {
    ++dials;
    auto dialing = relay_dial(blocking_, path_, identity_, std::move(host), port);
    auto circuit = co_await std::move(dialing);
    if (!circuit) co_return std::unexpected(std::move(circuit.error()));
    co_return std::unique_ptr<core::net::ByteStream>(std::move(*circuit));
  }
  std::atomic<int> dials{0};

 private:
  boost::asio::thread_pool& blocking_;
  RelayPath path_;
  SharedRelayIdentity identity_;
};

// The shim on 127.0.0.1, strict: 127.0.0.1 goes only through `connector`. Its stop signal
// must outlive the pool that runs it (the shim's task completes its cancellation there), so
// declare it before that pool and stop it while the pool still runs.
class StrictShim {
 public:
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  StrictShim() = default;
  StrictShim(const StrictShim&) = delete;
  StrictShim& operator=(const StrictShim&) = delete;

  // Starts it on `strand`, resolving on `blocking`; the port it listens on.
  std::uint16_t start(Strand strand, boost::asio::thread_pool& blocking, std::shared_ptr<Connector> connector) {
    auto policy = std::make_shared<ShimPolicy>();
    policy->overlay_hosts = {AllowEntry{AllowEntry::Host::Exact, "127.0.0.1", std::nullopt}};
    policy->mode_cell = std::make_shared<std::atomic<std::uint8_t>>(kShimModeStrict);
    strand_.emplace(std::move(strand));
    auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(
        *strand_, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = listener->local_endpoint().port();
    boost::asio::co_spawn(*strand_,
                          shim_accept_task(listener, *strand_, policy, std::move(connector),
                                           std::make_shared<ShimContext>(shim_context(blocking))),
                          boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::detached));
    return port;
  }

  // Stops the shim on its strand, running `also` there too (for a server on the same strand);
  // returns once both are done. Nothing when it was never started or is stopped already.
  void stop(std::function<void()> also = {}) {
    if (!strand_) return;
    std::promise<void> stopped;
    boost::asio::post(*strand_, [&] {
      stop_.emit(boost::asio::cancellation_type::terminal);
      if (also) also();
      stopped.set_value();
    });
    wait_or_abort(stopped.get_future());
    strand_.reset();
  }

 private:
  boost::asio::cancellation_signal stop_;
  std::optional<Strand> strand_;
};

// Everything `command` writes to its standard output (run through the shell).
inline std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return output;
}

}  // namespace venlox::relay::testing
