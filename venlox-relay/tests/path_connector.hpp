#pragma once
// The overlay's connector as the pool will be: a fresh circuit over one fixed path for every
// connection the shim hands it, counted.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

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

}  // namespace venlox::relay::testing
