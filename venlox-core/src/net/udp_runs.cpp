/*
 * Sends and receives UDP datagrams in runs, many datagrams of one size in one kernel call, and
 * reads back ICMP refusals from the socket's error queue. Once the receive option is on, the
 * kernel may join incoming datagrams, and a read then reports the whole size with the segment size
 * at which to cut it. Refusals are queued only after error reporting was switched on for the same
 * descriptor. For sending, UdpRunSender gathers datagrams of like size in add() and hands them
 * over in send(), so a caller follows its last add() with send().
 */
#include "venlox/core/net/udp_runs.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/errqueue.h>
#include <sys/socket.h>

namespace venlox::core::net {

// Each option is best effort: where the kernel refuses UDP_GRO, a read returns one datagram and
// the reported segment stays 0, the same answer a lone datagram gets.
void enable_udp_runs(int fd, int buffer_bytes) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
  const int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

namespace {

// A read's header: the sender's (or the refused destination's) address into `address`, the
// bytes into `iov`, the kernel's notes into `control`.
msghdr receiving_message(boost::asio::ip::udp::endpoint& address, iovec& iov, std::span<char> control) {
  // recvmsg writes the real lengths back into msg_namelen and msg_controllen, so a header serves
  // one read and is built anew for the next. It only points at the caller's endpoint, iovec and
  // control buffer, which must outlive it.
  msghdr message{};
  message.msg_name = address.data();
  message.msg_namelen = static_cast<socklen_t>(address.capacity());
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  return message;
}

}  // namespace

// A v6 socket gets both options, because one that also carries IPv4-mapped traffic has its IPv4
// errors reported at the IPPROTO_IP level.
void enable_udp_refusals(int fd, bool v6) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  if (v6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
}

std::vector<boost::asio::ip::udp::endpoint> take_refused_destinations(int fd) {
  std::vector<boost::asio::ip::udp::endpoint> refused;
  // Each pass takes one entry off the error queue, with fresh buffers. An empty queue fails the
  // non-blocking read and ends the loop; so does any other error, and the destinations gathered so
  // far are returned.
  for (;;) {
    boost::asio::ip::udp::endpoint destination;
    std::array<std::uint8_t, 512> returned{};  // what the error holds of the datagram, unread
    iovec iov{returned.data(), returned.size()};
    alignas(cmsghdr) std::array<char, 512> control{};
    msghdr message = receiving_message(destination, iov, control);
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return refused;
    // On an error-queue read the kernel fills the name with the address the failed datagram was
    // sent to, not with the router or host that reported it.
    destination.resize(message.msg_namelen);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      const bool v4 = header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR;
      const bool v6 = header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(header), sizeof(error));
      // The queue also holds errors raised locally, such as a datagram too large for the path.
      // Only a refusal reported over ICMP counts, and a destination refused twice appears twice in
      // the result.
      const bool from_icmp = error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (from_icmp && error.ee_errno == ECONNREFUSED) refused.push_back(destination);
    }
  }
}

std::expected<UdpRun, std::error_code> receive_udp_run(int fd, std::span<std::uint8_t> into,
                                                       boost::asio::ip::udp::endpoint& from) {
  iovec iov{into.data(), into.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message = receiving_message(from, iov, control);
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  from.resize(message.msg_namelen);
  UdpRun run{static_cast<std::size_t>(n), 0};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_UDP || header->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(header), sizeof(segment));
    // A segment is reported only when the read holds more than one datagram. 3,000 bytes with a
    // segment of 1,200 are datagrams of 1,200, 1,200 and 600; 1,200 bytes with a segment of 1,200
    // leave it at 0.
    if (segment > 0 && static_cast<std::size_t>(segment) < run.size) run.segment = static_cast<std::size_t>(segment);
  }
  return run;
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code send_one(int fd, std::span<const std::uint8_t> datagram) {
  return ::send(fd, datagram.data(), datagram.size(), 0) < 0 ? last_error() : std::error_code{};
}

// One call for the whole run; false (nothing sent) where the kernel has no offload for it.
bool send_segmented(int fd, std::span<const std::uint8_t> run, std::size_t segment, std::error_code& error) {
  iovec iov{const_cast<std::uint8_t*>(run.data()), run.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(header), &size, sizeof(size));
  for (;;) {
    if (::sendmsg(fd, &message, 0) >= 0) return true;
    if (errno == EINTR) continue;
    // These codes mean the offload itself was turned down, so the caller may send the same run one
    // by one. Any other failure goes into `error` with true, which keeps the caller from sending
    // again.
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) return false;
    error = last_error();
    return true;
  }
}

}  // namespace

std::error_code UdpRunSender::add(std::span<const std::uint8_t> datagram) {
  // A datagram joins while the run's datagrams are all of the run's size, it is no longer
  // than they are, and the run has room.
  const bool joins = count_ > 0 && datagram.size() <= segment_ && run_.size() == count_ * segment_ &&
                     count_ < kUdpRunMaxDatagrams && run_.size() + datagram.size() <= kUdpRunMaxBytes;
  // After datagrams of 1,200, 1,200 and 600 bytes the run holds 3,000 bytes, not 3 * 1,200, so a
  // fourth cannot join: the kernel cuts at fixed steps, and only the last piece may be short.
  if (count_ > 0 && !joins) {
    if (auto error = send(); error) return error;
  }
  if (datagram.empty()) return send_one(socket_.native_handle(), datagram);
  if (count_ == 0) segment_ = datagram.size();
  run_.insert(run_.end(), datagram.begin(), datagram.end());
  ++count_;
  return {};
}

std::error_code UdpRunSender::send() {
  std::error_code error;
  const std::span<const std::uint8_t> run(run_);
  const int fd = socket_.native_handle();
  const bool sent = count_ > 1 && offload_ && send_segmented(fd, run, segment_, error);
  // A lone datagram also skips the offload, but says nothing about it, so only a run of two or
  // more can switch it off.
  if (count_ > 1 && !sent) offload_ = false;  // not on this path or kernel: one at a time from now on
  if (!sent) {
    // With 3,000 bytes and a segment of 1,200 this sends from 0, 1,200 and 2,400, the last piece
    // cut to 600. The first error stops the loop.
    for (std::size_t at = 0; at < run.size() && !error; at += segment_)
      error = send_one(fd, run.subspan(at, std::min(segment_, run.size() - at)));
  }
  // The run is emptied after a failure too: datagrams that did not go out are dropped, not kept
  // for the next send().
  run_.clear();
  count_ = 0;
  segment_ = 0;
  return error;
}

}  // namespace venlox::core::net
