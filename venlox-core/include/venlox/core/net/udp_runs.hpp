#pragma once
// Reading UDP sockets by runs: where the kernel can, it keeps datagrams that one sender sent
// together (by segmentation offload) as one run, each datagram `segment` bytes but the last,
// and hands the run over in one read. A burst of hundreds of datagrams then costs a few
// system calls instead of one each.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace venlox::core::net {

// Room for the largest run the kernel hands over in one read.
inline constexpr std::size_t kUdpRunBuffer = 65536;

// Socket buffers for a fast stream's bursts, which are hundreds of datagrams: the default
// ones drop part of a burst, which QUIC then repairs at the cost of its window.
inline constexpr int kUdpBurstBuffer = 4 << 20;

// Asks the kernel to keep runs together on this socket and for receive and send buffers of
// `buffer_bytes`; each is asked for, none is required.
void enable_udp_runs(int fd, int buffer_bytes = kUdpBurstBuffer);

// Asks the kernel to tell this unconnected socket when a datagram it sent met a port where
// nothing listens (the destination's ICMP "port unreachable"), which it otherwise keeps to
// itself; take_refused_destinations() reads what it told.
void enable_udp_refusals(int fd, bool v6);

// The destinations of datagrams that were refused since the last call (each as often as it
// was told); any other error the kernel queued is taken and left out.
std::vector<boost::asio::ip::udp::endpoint> take_refused_destinations(int fd);

struct UdpRun {
  std::size_t size = 0;     // bytes read
  std::size_t segment = 0;  // size of each datagram but the last; 0: one datagram
};

// One read that never blocks; `from` is the sender's address. Nothing waiting reads as
// std::errc::operation_would_block; any other error is the socket's (a connected socket's
// peer refusing, say).
std::expected<UdpRun, std::error_code> receive_udp_run(int fd, std::span<std::uint8_t> into,
                                                       boost::asio::ip::udp::endpoint& from);

// Sending by runs on a connected socket: datagrams of one size (the last may be shorter)
// gathered in one buffer, sent in one call through the kernel's segmentation offload where
// it has it, else one call each. A run holds at most this many datagrams and bytes.
inline constexpr std::size_t kUdpRunMaxDatagrams = 32;
inline constexpr std::size_t kUdpRunMaxBytes = 61440;

class UdpRunSender {
 public:
  // The socket is asked for its descriptor at each send, so one closed meanwhile (on the
  // strand the sender runs on) is never written through a number reused since.
  explicit UdpRunSender(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
  // Adds one datagram, sending what gathered first when it cannot join; the error is the
  // first send's that failed (nothing is sent after it).
  std::error_code add(std::span<const std::uint8_t> datagram);
  // Sends what gathered.
  std::error_code send();

 private:
  boost::asio::ip::udp::socket& socket_;
  std::vector<std::uint8_t> run_;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  bool offload_ = true;
};

// The datagrams of a run read into `bytes`, in order.
template <class Each>
void for_each_datagram(std::span<const std::uint8_t> bytes, const UdpRun& run, Each&& each) {
  const std::size_t step = run.segment == 0 ? bytes.size() : run.segment;
  for (std::size_t at = 0; at < bytes.size(); at += step) each(bytes.subspan(at, std::min(step, bytes.size() - at)));
}

}  // namespace venlox::core::net
