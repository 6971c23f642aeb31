#include "venlox/core/net/udp_runs.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace venlox::core::net {

void enable_udp_runs(int fd, int buffer_bytes) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
  const int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

std::expected<UdpRun, std::error_code> receive_udp_run(int fd, std::span<std::uint8_t> into,
                                                       boost::asio::ip::udp::endpoint& from) {
  iovec iov{into.data(), into.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_name = from.data();
  message.msg_namelen = static_cast<socklen_t>(from.capacity());
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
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
    if (segment > 0 && static_cast<std::size_t>(segment) < run.size) run.segment = static_cast<std::size_t>(segment);
  }
  return run;
}

}  // namespace venlox::core::net
