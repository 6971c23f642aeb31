// Whose socket is on the far end of a loopback connection, read from fixture copies of the
// kernel's TCP tables; and the shim closing, without a byte, a connection whose socket the
// table gives to another user.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "circuit_relays.hpp"
#include "venlox/relay/shim.hpp"
#include "venlox/relay/socket_owner.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Heading =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// The kernel's rendering of an address: each 32-bit word printed as the number it is in
// memory on this machine.
std::string table_address(const asio::ip::address& address) {
  std::string out;
  auto words = [&](const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t w = 0; w < count; ++w) {
      std::uint32_t word = 0;
      std::memcpy(&word, bytes + 4 * w, 4);
      out += fmt::format("{:08X}", word);
    }
  };
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    words(bytes.data(), 1);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    words(bytes.data(), 4);
  }
  return out;
}

std::string table_line(int slot, const tcp::endpoint& local, const tcp::endpoint& remote, unsigned uid) {
  return fmt::format("{:4}: {}:{:04X} {}:{:04X} 01 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1 "
                     "0000000000000000 20 4 30 10 -1\n",
                     slot, table_address(local.address()), local.port(), table_address(remote.address()),
                     remote.port(), uid, 40000 + slot);
}

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

TEST(OwnerCheck, TheConnectingSocketsLineGivesItsOwner) {
  const auto peer = at("127.0.0.1", 51000);
  const auto shim = at("127.0.0.1", 1080);
  // The shim's own accepted socket lists the same pair the other way round, under its uid.
  const std::string table = std::string(kTcpHeading) + table_line(0, shim, peer, 1000) +
                            table_line(1, at("127.0.0.1", 51001), shim, 1001) + table_line(2, peer, shim, 1002) +
                            "   3: garbage line\n";
  EXPECT_EQ(tcp_peer_owner(table, false, peer, shim), std::optional<uid_t>(1002));
  EXPECT_EQ(tcp_peer_owner(table, false, at("127.0.0.1", 51001), shim), std::optional<uid_t>(1001));
  EXPECT_EQ(tcp_peer_owner(table, false, at("127.0.0.1", 51002), shim), std::nullopt) << "no such socket";
  EXPECT_EQ(tcp_peer_owner(table, false, peer, at("127.0.0.1", 1081)), std::nullopt) << "connected elsewhere";
  if constexpr (std::endian::native == std::endian::little) {
    // As the kernel prints 127.0.0.1:51000 → 127.0.0.1:1080 on this machine.
    const std::string literal = std::string(kTcpHeading) +
                                "   0: 0100007F:C738 0100007F:0438 01 00000000:00000000 00:00000000 00000000  4242 "
                                "       0 5555 1 0000000000000000 20 4 30 10 -1\n";
    EXPECT_EQ(tcp_peer_owner(literal, false, peer, shim), std::optional<uid_t>(4242));
  }
}

TEST(OwnerCheck, IPv6TableListsPlainAndMappedSockets) {
  const auto shim = at("127.0.0.1", 1080);
  const auto mapped_peer = at("::ffff:127.0.0.1", 52000);
  const auto mapped_shim = at("::ffff:127.0.0.1", 1080);
  const std::string table = std::string(kTcp6Heading) + table_line(0, mapped_peer, mapped_shim, 77) +
                            table_line(1, at("::1", 52001), at("::1", 1080), 78);
  // A dual-stack client of the IPv4 shim is found in its mapped form.
  EXPECT_EQ(tcp_peer_owner(table, true, at("127.0.0.1", 52000), shim), std::optional<uid_t>(77));
  EXPECT_EQ(tcp_peer_owner(table, true, at("::1", 52001), at("::1", 1080)), std::optional<uid_t>(78));
  EXPECT_EQ(tcp_peer_owner(table, false, at("::1", 52001), at("::1", 1080)), std::nullopt) << "wrong table";

  // The finder looks in the IPv4 table first, then the IPv6 one, and survives a missing one.
  const ProcTableReader reader = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "tcp6") return table;
    return std::nullopt;
  };
  EXPECT_EQ(find_tcp_peer_owner(reader, at("127.0.0.1", 52000), shim), std::optional<uid_t>(77));
}

TEST(OwnerCheck, LiveTablesGiveThisProcessItsOwnSockets) {
  asio::io_context io;
  tcp::acceptor acceptor(io, at("127.0.0.1", 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  const auto owner = find_tcp_peer_owner(proc_net_reader(), served.remote_endpoint(), served.local_endpoint());
  EXPECT_EQ(owner, std::optional<uid_t>(::geteuid()));
}

// The shim with the tables replaced by a fixture that names the client's socket's owner.
class OwnerShim : public ::testing::Test {
 protected:
  ~OwnerShim() override {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    pool_.join();
    blocking_.join();
  }
  // The answer to a no-auth greeting from a client socket listed under `uid`.
  std::vector<std::uint8_t> greet_as(uid_t uid) {
    // The client's port is chosen first so the fixture can list it before the shim looks.
    tcp::socket probe(io_);
    probe.open(tcp::v4());
    probe.bind(at("127.0.0.1", 0));
    const auto client_end = probe.local_endpoint();
    tcp::acceptor listener(strand_, at("127.0.0.1", 0));
    const auto shim_end = listener.local_endpoint();
    auto context = std::make_shared<ShimContext>(shim_context(blocking_));
    const std::string table = std::string(kTcpHeading) + table_line(0, client_end, shim_end, uid);
    context->read_table = [table](std::string_view name) -> std::optional<std::string> {
      if (name == "tcp") return table;
      return std::nullopt;
    };
    auto policy = std::make_shared<ShimPolicy>();
    policy->mode_cell = std::make_shared<std::atomic<std::uint8_t>>(kShimModeOff);
    asio::co_spawn(strand_,
                   shim_accept_task(std::make_shared<tcp::acceptor>(std::move(listener)), strand_, policy, nullptr, context),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    timeval limit{20, 0};
    ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    probe.connect(shim_end);
    const std::vector<std::uint8_t> greeting{0x05, 0x01, 0x00};
    boost::system::error_code error;
    asio::write(probe, asio::buffer(greeting), error);
    std::vector<std::uint8_t> answer(16);
    const std::size_t n = probe.read_some(asio::buffer(answer), error);
    answer.resize(n);
    return answer;
  }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  asio::thread_pool blocking_{1};
  asio::strand<asio::thread_pool::executor_type> strand_ = asio::make_strand(pool_.get_executor());
  asio::cancellation_signal stop_;
};

TEST_F(OwnerShim, ASocketOfAnotherUserIsClosedUnanswered) {
  EXPECT_EQ(greet_as(::geteuid() + 1), std::vector<std::uint8_t>{}) << "another user's socket got an answer";
}

TEST_F(OwnerShim, ASocketOfThisUserIsServed) {
  EXPECT_EQ(greet_as(::geteuid()), (std::vector<std::uint8_t>{0x05, 0x00}));
}

}  // namespace
}  // namespace venlox::relay
