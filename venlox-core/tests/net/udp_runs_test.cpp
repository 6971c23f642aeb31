// Reading a UDP socket by runs on loopback: a run sent through segmentation offload comes
// back as the same datagrams with their boundaries, on a socket that asked for runs and on
// one that did not; nothing waiting and a refusing peer are told apart.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "venlox/core/net/udp_runs.hpp"

namespace venlox::core::net {
namespace {

using boost::asio::ip::udp;

// Owns one IPv4 datagram descriptor and closes it on destruction. A negative value means there is
// nothing to close, which covers both a failed socket call and a descriptor the test has already
// closed.
struct Socket {
  Socket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // The port is left zero, so the kernel picks a free one and tests cannot collide over a fixed
  // number. The chosen port is then read back with getsockname.
  udp::endpoint bind_loopback() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    udp::endpoint bound;
    // The length goes in as the room available and comes out as the size of the address, which the
    // endpoint is then resized to.
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    EXPECT_EQ(::getsockname(fd, bound.data(), &length), 0);
    bound.resize(length);
    return bound;
  }
  int fd;
};

// `bytes` as datagrams of `segment` bytes in one send (the last may be shorter); false when
// the kernel has no segmentation offload.
bool send_segmented(const Socket& from, const udp::endpoint& to, std::span<const std::uint8_t> bytes,
                    std::uint16_t segment) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // The buffer is aligned for cmsghdr because the header is written in place through a pointer
  // into it. CMSG_SPACE counts the trailing padding the buffer needs, while the header's own
  // length below uses CMSG_LEN, which leaves it out.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(segment));
  std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
  // An error gives -1, which no byte count equals, so any failure of the send reads as false.
  return ::sendmsg(from.fd, &message, 0) == static_cast<ssize_t>(bytes.size());
}

// Poll also counts a socket with a pending error as ready, so this is true for a waiting refusal
// as well as for a datagram. The timeout gives 0 and so false.
bool readable_within(int fd, int milliseconds) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, milliseconds) == 1;
}

// The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is
// 1792 + 1, which is 1 after the cast. Data put at a wrong offset therefore shows up in a
// comparison.
std::vector<std::uint8_t> numbered(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

TEST(UdpRuns, ASegmentedSendReadsBackAsItsDatagramsWhetherOrNotTheSocketAskedForRuns) {
  struct Case {
    bool runs;
    std::size_t total;
    std::uint16_t segment;
  };
  // The cases cover a short last datagram (345 bytes), a total that divides evenly (3 of 1452),
  // and a last datagram of a single byte on a socket that did not ask for runs.
  for (const Case c : {Case{true, 10 * 1200 + 345, 1200}, Case{true, 3 * 1452, 1452}, Case{false, 5 * 1000 + 1, 1000}}) {
    Socket receiver;
    Socket sender;
    if (c.runs) enable_udp_runs(receiver.fd);
    const udp::endpoint to = receiver.bind_loopback();
    const udp::endpoint from_address = sender.bind_loopback();
    const auto sent = numbered(c.total);
    if (!send_segmented(sender, to, sent, c.segment)) GTEST_SKIP() << "no UDP segmentation offload here";

    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::uint8_t> buffer(kUdpRunBuffer);
    std::size_t received = 0;
    // One read may bring several datagrams or just one, so the loop counts bytes, not reads. If
    // nothing comes for ten seconds it ends, and the count check below reports the loss.
    while (received < c.total && readable_within(receiver.fd, 10'000)) {
      udp::endpoint from;
      const auto run = receive_udp_run(receiver.fd, buffer, from);
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_EQ(from, from_address);
      // Only the first run->size bytes belong to this read. The datagrams are views into the
      // buffer, which the next read overwrites, so each is copied out.
      for_each_datagram(std::span<const std::uint8_t>(buffer.data(), run->size), *run,
                        [&](std::span<const std::uint8_t> datagram) {
                          datagrams.emplace_back(datagram.begin(), datagram.end());
                          received += datagram.size();
                        });
    }
    // Division rounded up: 12345 bytes in segments of 1200 give 13544 / 1200, which is 11
    // datagrams. The last starts at 12000 and holds the remaining 345.
    const std::size_t expected_count = (c.total + c.segment - 1) / c.segment;
    ASSERT_EQ(datagrams.size(), expected_count) << "runs " << c.runs << ", " << c.total << " bytes";
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const std::size_t at = i * c.segment;
      const std::size_t size = std::min<std::size_t>(c.segment, c.total - at);
      EXPECT_EQ(datagrams[i], std::vector<std::uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                                        sent.begin() + static_cast<std::ptrdiff_t>(at + size)))
          << "datagram " << i;
    }
  }
}

// Everything waiting on the socket, datagram by datagram, until `count` have come.
std::vector<std::vector<std::uint8_t>> receive_datagrams(int fd, std::size_t count) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::uint8_t> buffer(kUdpRunBuffer);
  while (datagrams.size() < count && readable_within(fd, 10'000)) {
    udp::endpoint from;
    const auto run = receive_udp_run(fd, buffer, from);
    // A read error ends the loop early with what has come so far, so the caller sees it as a
    // mismatch with what was sent.
    if (!run) break;
    for_each_datagram(std::span<const std::uint8_t>(buffer.data(), run->size), *run,
                      [&](std::span<const std::uint8_t> datagram) { datagrams.emplace_back(datagram.begin(), datagram.end()); });
  }
  return datagrams;
}

TEST(UdpRuns, DatagramsAddedToASenderArriveInOrderWithTheirSizes) {
  // Sizes that start, continue, end (a shorter one) and overflow runs: 40 of one size is more
  // than a run holds, and a longer one after shorter ones cannot join them.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) sizes.push_back(1200);
  sizes.push_back(300);
  sizes.push_back(1200);
  sizes.push_back(1452);
  for (int i = 0; i < 40; ++i) sizes.push_back(1000);
  sizes.push_back(1);
  sizes.push_back(1000);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto datagram = numbered(sizes[i]);
    // Datagrams of equal size would otherwise be identical, and a swap among the 40 of 1000 bytes
    // would go unnoticed. There are 50 in all, so the index fits in the byte.
    datagram[0] = static_cast<std::uint8_t>(i);
    sent.push_back(std::move(datagram));
  }
  for (const bool runs : {true, false}) {
    Socket receiver;
    if (runs) enable_udp_runs(receiver.fd);
    const udp::endpoint to = receiver.bind_loopback();
    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    enable_udp_runs(socket.native_handle());
    // The sender is given no address, so the destination comes from this connect.
    socket.connect(to);
    UdpRunSender sender(socket);
    for (const auto& datagram : sent) ASSERT_FALSE(sender.add(datagram));
    // Sent once more after the last add, so that nothing still gathered is left behind. Both calls
    // return an error that is false on success.
    ASSERT_FALSE(sender.send());
    EXPECT_EQ(receive_datagrams(receiver.fd, sent.size()), sent) << "runs " << runs;
  }
}

TEST(UdpRuns, NothingWaitingIsToldApartFromARefusingPeer) {
  Socket receiver;
  enable_udp_runs(receiver.fd);
  receiver.bind_loopback();
  std::vector<std::uint8_t> buffer(kUdpRunBuffer);
  udp::endpoint from;
  const auto idle = receive_udp_run(receiver.fd, buffer, from);
  ASSERT_FALSE(idle.has_value());
  // The read must return at once with this error when the queue is empty, rather than wait for a
  // datagram.
  EXPECT_EQ(idle.error(), std::errc::operation_would_block);

  // Connected to a port nobody holds: the kernel's refusal of a datagram is the next read's.
  Socket gone;
  const udp::endpoint vacant = gone.bind_loopback();
  ::close(gone.fd);
  // Keeps the destructor from closing the same number again, which could by then belong to another
  // descriptor.
  gone.fd = -1;
  // The kernel reports a refused datagram to a UDP socket that is connected to the peer, so the
  // receiver is connected before it sends.
  ASSERT_EQ(::connect(receiver.fd, vacant.data(), static_cast<socklen_t>(vacant.size())), 0);
  const std::uint8_t byte = 1;
  ASSERT_EQ(::send(receiver.fd, &byte, 1, 0), 1);
  // The refusal arrives on its own time; waiting for it keeps the read below from finding an idle
  // socket instead.
  ASSERT_TRUE(readable_within(receiver.fd, 10'000));
  const auto refused = receive_udp_run(receiver.fd, buffer, from);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::connection_refused);
}

}  // namespace
}  // namespace venlox::core::net
