// venlox-testbed-sfu: the testbed's stand-in room server.
//   venlox-testbed-sfu --state-dir DIR [--port N] [--port-file PATH]
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "venlox/sfu/sfu_server.hpp"
#include "venlox/testbed/side_program.hpp"
#include "venlox/testbed/startup.hpp"

namespace {

constexpr std::string_view kUsage = "usage: venlox-testbed-sfu --state-dir DIR [--port N] [--port-file PATH]\n";

constexpr std::string_view kHelp =
    "The testbed's stand-in room server (data rooms over WebRTC), on 127.0.0.1 only.\n"
    "\n"
    "  --state-dir DIR     the testbed's state folder: its certificate, the shared room key\n"
    "                      (livekit.key) and this server's kept port (sfu.json)\n"
    "  --port N            the HTTPS port; without it, the port kept from the first start\n"
    "  --port-file PATH    also write the start-up line to PATH\n"
    "  --help              this text\n"
    "\n"
    "At start it prints one JSON line: {\"port\":N,\"url\":\"wss://127.0.0.1:N\"}.\n"
    "SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char** argv) {
  if (venlox::testbed::help_asked(argc, argv)) {
    fmt::print("{}\n{}", kUsage, kHelp);
    return 0;
  }
  auto args = venlox::testbed::parse_side_program_arguments(argc, argv);
  if (!args) {
    fmt::print(stderr, "venlox-testbed-sfu: {}\n{}", args.error(), kUsage);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(1);
  venlox::sfu::SfuOptions options;
  options.state_dir = args->state_dir;
  options.port = args->port;
  auto server = venlox::sfu::SfuServer::start(io, std::move(options));
  if (!server) {
    fmt::print(stderr, "venlox-testbed-sfu: {}\n", server.error());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) (*server)->stop();
  });
  if (!venlox::testbed::announce_start("venlox-testbed-sfu", (*server)->startup_record(), args->port_file)) return 1;
  io.run();
  return 0;
}
