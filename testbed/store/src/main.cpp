// venlox-testbed-store: the testbed's stand-in for the S3-compatible object store.
//   venlox-testbed-store --state-dir DIR [--port N] [--port-file PATH]
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "venlox/store/store_server.hpp"
#include "venlox/testbed/side_program.hpp"
#include "venlox/testbed/startup.hpp"

namespace {

constexpr std::string_view kUsage = "usage: venlox-testbed-store --state-dir DIR [--port N] [--port-file PATH]\n";

constexpr std::string_view kHelp =
    "The testbed's stand-in object store (S3-compatible, presigned addresses only), on 127.0.0.1 only.\n"
    "\n"
    "  --state-dir DIR     the testbed's state folder: its certificate and clock, the store's\n"
    "                      credentials (store-credentials.json), kept port (store.json) and\n"
    "                      objects (objects/)\n"
    "  --port N            the HTTPS port; without it, the port kept from the first start\n"
    "  --port-file PATH    also write the start-up line to PATH\n"
    "  --help              this text\n"
    "\n"
    "At start it prints one JSON line: {\"port\":N,\"origin\":\"https://127.0.0.1:N\"}.\n"
    "SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char** argv) {
  if (venlox::testbed::help_asked(argc, argv)) {
    fmt::print("{}\n{}", kUsage, kHelp);
    return 0;
  }
  auto args = venlox::testbed::parse_side_program_arguments(argc, argv);
  if (!args) {
    fmt::print(stderr, "venlox-testbed-store: {}\n{}", args.error(), kUsage);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(1);
  venlox::store::StoreOptions options;
  options.state_dir = args->state_dir;
  options.port = args->port;
  auto server = venlox::store::StoreServer::start(io, std::move(options));
  if (!server) {
    fmt::print(stderr, "venlox-testbed-store: {}\n", server.error());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) (*server)->stop();
  });
  if (!venlox::testbed::announce_start("venlox-testbed-store", (*server)->startup_record(), args->port_file)) return 1;
  io.run();
  return 0;
}
