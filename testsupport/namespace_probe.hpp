#pragma once
// Whether this process runs inside in_netns.sh's namespace, for the checks and benchmarks that
// put relays on its addresses: 198.18.0.1 can be bound only there.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace venlox::testing {

inline bool relay_namespace_addresses() {
  boost::system::error_code error;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io);
  probe.open(boost::asio::ip::udp::v4(), error);
  if (!error) probe.bind({boost::asio::ip::make_address("198.18.0.1"), 0}, error);
  return !error;
}

}  // namespace venlox::testing
