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

struct Arguments {
  venlox::store::StoreOptions server;
  std::optional<std::filesystem::path> port_file;
};

std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string_view value = argv[++i];
    if (flag == "--state-dir") {
      args.server.state_dir = value;
    } else if (flag == "--port-file") {
      args.port_file = std::filesystem::path(value);
    } else if (flag == "--port") {
      const auto port = venlox::testbed::parse_port(value);
      if (!port) return std::unexpected(fmt::format("--port wants a port number, not \"{}\"", value));
      args.server.port = *port;
    } else {
      return std::unexpected(fmt::format("unknown option {}", flag));
    }
  }
  if (args.server.state_dir.empty()) return std::unexpected(std::string("--state-dir is required"));
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (venlox::testbed::help_asked(argc, argv)) {
    fmt::print("{}\n{}", kUsage, kHelp);
    return 0;
  }
  auto args = parse_arguments(argc, argv);
  if (!args) {
    fmt::print(stderr, "venlox-testbed-store: {}\n{}", args.error(), kUsage);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(1);
  auto server = venlox::store::StoreServer::start(io, args->server);
  if (!server) {
    fmt::print(stderr, "venlox-testbed-store: {}\n", server.error());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) (*server)->stop();
  });
  const std::string line = (*server)->startup_record().dump() + "\n";
  if (args->port_file) {
    if (auto written = venlox::testbed::write_file_atomically(*args->port_file, line); !written) {
      fmt::print(stderr, "venlox-testbed-store: {}\n", written.error());
      return 1;
    }
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  io.run();
  return 0;
}
