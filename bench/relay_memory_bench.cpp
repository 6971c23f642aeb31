// What an idle circuit costs a relay: the relay program (caps and rates raised) holds 200
// one-hop circuits, each a QUIC connection whose stream made a Connect to a TCP sink that
// answers nothing; the growth of the relay's VmRSS divided by the circuits. Goal: under
// 256 KiB a circuit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/relay/pinned_verifier.hpp"
#include "venlox/relay/proto.hpp"
#include "venlox/relay/socket_address.hpp"

// Starts the relay as a child process, learns its address and certificate from a port file, and
// opens circuits to it one at a time from this process. The circuits stay in a vector so that they
// remain open while the child's memory is read before and after the main batch. The child is then
// killed and reaped, and the local side is taken down in an order that lets the pool finish.
// Failures while opening or reading are reported only after that cleanup.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace quic = venlox::core::net::quic;
namespace relay = venlox::relay;
namespace mldsa = venlox::crypto::mldsa;
using venlox::crypto::Bytes;

constexpr int kCircuits = 200;
constexpr double kGoalKib = 256;

Bytes seed(std::uint8_t fill) { return Bytes(32, fill); }

// The account key certifies the device key, and the device key signs the login statement. The
// nonce is filled before the statement is built because the signature covers it.
relay::PeerAuth hello(std::uint64_t now) {
  const auto account = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, seed(1));
  const auto device = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, seed(2));
  relay::PeerAuth auth;
  auth.user_id = "bench-user";
  auth.device_id = "bench-device";
  auth.ed25519_device_pub.fill(0x42);
  auth.mldsa_device_pub = mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed(2))->public_key;
  auth.account_id_pub = mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed(1))->public_key;
  auth.cert_identity_version = 1;
  auth.cert_issued_at = now - 86'400;
  auth.timestamp = now;
  (void)venlox::crypto::random_fill(auth.nonce);
  const auto cert = venlox::api::device_cert_v2_bytes(auth.device_id, auth.ed25519_device_pub, auth.mldsa_device_pub,
                                                      auth.cert_identity_version, auth.cert_issued_at);
  auth.cert_signature = *mldsa::sign(*account, *cert, {}, mldsa::kDeterministicRnd);
  const std::string statement = relay::auth_statement(auth.user_id, auth.device_id, auth.timestamp, auth.nonce);
  auth.signature = *mldsa::sign(*device, venlox::crypto::as_bytes(statement), {}, mldsa::kDeterministicRnd);
  return auth;
}

// Returns the resident size in KiB, or -1 when the status file cannot be opened or has no such
// line, which main treats as a failed run.
long vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of the label; stol skips the blanks before it and
    // stops at the unit, so "VmRSS:   51200 kB" gives 51200.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Owning both pointers keeps the connection and its stream alive after the coroutine that opened
// them has ended.
struct Circuit {
  std::shared_ptr<quic::QuicConnection> connection;
  std::shared_ptr<quic::QuicStream> stream;
};

// The certificate and Hello are taken by value, so they live in the coroutine's frame across its
// suspensions. The client is a reference and must outlive the call, which main ensures by waiting
// for each result.
asio::awaitable<std::optional<Circuit>> open_circuit(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint at,
                                                     Bytes cert, relay::PeerAuth auth, std::uint16_t sink_port) {
  quic::QuicStreamSettings settings;
  settings.alpn = {std::string(relay::kAlpnRelayV4)};
  auto check = relay::certificate_check(relay::pinned_server_cert_verifier(std::move(cert)));
  std::string name(relay::kOnionServerName);
  auto connecting = client.connect(at, settings, std::move(check), std::move(name));
  auto connection = co_await std::move(connecting);
  if (!connection || !co_await (*connection)->handshake()) co_return std::nullopt;
  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return std::nullopt;
  (void)co_await relay::write_hello(**stream, 4, auth);
  const relay::ConnectRequest connect{"127.0.0.1", sink_port};
  (void)co_await relay::write_connect(**stream, 4, connect);
  // The results of the Hello and Connect writes are dropped; this reply decides whether the
  // circuit counts as open.
  if (!co_await relay::read_status_reply(**stream)) co_return std::nullopt;
  co_return Circuit{*connection, *stream};
}

// Holds every TCP connection it accepts, answering nothing.
asio::awaitable<void> sink(asio::ip::tcp::acceptor& acceptor, std::vector<asio::ip::tcp::socket>& held) {
  for (;;) {
    // as_tuple returns an error as a value instead of throwing it, so closing the acceptor ends
    // this loop quietly.
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Destroying the socket would close it, so it moves into the caller's vector and stays open
    // for the measurement.
    held.push_back(std::move(socket));
  }
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("venlox-relay-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string port_file = (dir / "port.json").string();

  asio::thread_pool pool(2);
  // Port 0 lets the system pick a free port, which is read back when each circuit is opened.
  asio::ip::tcp::acceptor acceptor(asio::make_strand(pool), {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  asio::co_spawn(acceptor.get_executor(), sink(acceptor, held), asio::detached);

  // All 210 circuits come from one address and one account, so the per-address, per-source and
  // per-account limits must be raised as well as the total.
  std::vector<std::string> args = {VENLOX_RELAY_PROGRAM, "--state-dir", (dir / "state").string(), "--listen",
                                   "127.0.0.1:0", "--port-file", port_file, "--exit-allow", "127.0.0.1",
                                   "--max-connections", "1000", "--max-connections-per-address", "1000",
                                   "--source-rate", "100000", "--account-rate", "100000", "--source-max-open", "10000",
                                   "--account-max-open", "10000"};
  // These pointers refer to the strings in args, which must not change or go away before the
  // spawn. The list ends with the null pointer that posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its start-up line is read from the port file; its own output is not this report's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start the relay program\n");
    return 1;
  }
  nlohmann::json line;
  // Up to 3,000 tries with 10 ms pauses allow the relay about 30 seconds to start.
  for (int i = 0; i < 3000 && line.is_null(); ++i) {
    std::ifstream in(port_file);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions marks a missing, empty or half-written file as discarded. The
    // next line turns that into null, so the loop tries again.
    line = nlohmann::json::parse(text.str(), nullptr, false);
    if (line.is_discarded()) line = nullptr;
    if (line.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a start-up poll, not a measurement
  }
  if (line.is_null()) {
    std::fprintf(stderr, "the relay program wrote no port file\n");
    kill(pid, SIGKILL);
    return 1;
  }
  const auto at = *relay::parse_socket_address(line["addr"].get<std::string>());
  const Bytes cert = *venlox::api::base64_decode(line["cert_b64"].get<std::string>());
  auto client = *quic::QuicStreamEndpoint::bind(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const relay::PeerAuth auth = hello(now);
  std::vector<Circuit> circuits;
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // The coroutine runs on the pool while this thread blocks in get(), so circuits open
      // strictly one after another, and an exception inside one is rethrown here.
      auto circuit = asio::co_spawn(pool, open_circuit(*client, at, cert, auth, acceptor.local_endpoint().port()),
                                    asio::use_future)
                         .get();
      if (!circuit) return false;
      circuits.push_back(std::move(*circuit));
    }
    return true;
  };
  // A few first so that one-off start-up allocations are not counted against circuits.
  bool ok = open(10);
  const long before = vm_rss_kib(pid);
  // Skipped when the warm-up failed. The warm-up's ten circuits are already in the first reading,
  // so the growth belongs to these 200.
  ok = ok && open(kCircuits);
  const long after = vm_rss_kib(pid);
  // The relay must still be running for the second reading, so it is killed only now; waitpid then
  // collects the ended child.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Circuits are released before the endpoint that made them. Closing the acceptor ends the sink's
  // pending accept; without that, join would keep waiting for it.
  circuits.clear();
  client.reset();
  acceptor.close();
  pool.join();
  std::filesystem::remove_all(dir);
  if (!ok || before < 0 || after < 0) {
    std::fprintf(stderr, "a circuit did not open, or VmRSS could not be read\n");
    return 1;
  }
  // Growth of 40,000 KiB, for example, gives 200 KiB per circuit, within the goal.
  const double per_circuit = static_cast<double>(after - before) / kCircuits;
  std::printf("relay VmRSS %ld KiB before, %ld KiB with %d more idle circuits: %.1f KiB per circuit (goal under %.0f KiB)%s\n",
              before, after, kCircuits, per_circuit, kGoalKib, per_circuit < kGoalKib ? "" : "  ABOVE GOAL");
  return 0;
}
