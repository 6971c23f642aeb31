// venlox-testbed: the local stand-in for the deployment's server.
//   venlox-testbed --state-dir DIR [--https-port N] [--http-port N] [--port-file PATH]
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "venlox/testbed/server.hpp"
#include "venlox/testbed/startup.hpp"

namespace {

using venlox::testbed::ServerOptions;

struct Arguments {
  ServerOptions server;
  std::optional<std::filesystem::path> port_file;
};

constexpr std::string_view kUsage =
    "usage: venlox-testbed --state-dir DIR [--https-port N] [--http-port N] [--port-file PATH] [--tls-groups LIST] [--http3 0|1]\n";

constexpr std::string_view kHelp =
    "The local stand-in for the deployment's server, on 127.0.0.1 only.\n"
    "\n"
    "  --state-dir DIR     its folder: certificate, identity key, kept ports, the delivery\n"
    "                      service's world (world.db), the request log (requests.jsonl)\n"
    "                      and the mail spool of sign-in codes (mail/)\n"
    "  --https-port N      HTTPS (and HTTP/3 on the same UDP port); without it, the port kept\n"
    "                      from the first start, chosen by the system on that start\n"
    "  --http-port N       plain HTTP, kept the same way\n"
    "  --port-file PATH    also write the start-up line to PATH\n"
    "  --tls-groups LIST   the TLS key-exchange groups (an OpenSSL list)\n"
    "  --http3 0|1         serve HTTP/3 (default 1)\n"
    "  --help              this text\n"
    "\n"
    "At start it prints one JSON line: the ports, the certificate digest and the join link.\n"
    "Each sign-in code it mails is also printed, one line each.\n"
    "SIGINT or SIGTERM stops it.\n";

std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments args;
  bool have_state_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string_view value = argv[++i];
    if (flag == "--state-dir") {
      args.server.state_dir = value;
      have_state_dir = true;
    } else if (flag == "--port-file") {
      args.port_file = std::filesystem::path(value);
    } else if (flag == "--http3") {
      if (value != "0" && value != "1") return std::unexpected(std::string("--http3 wants 0 or 1"));
      args.server.http3 = value == "1";
    } else if (flag == "--tls-groups") {
      args.server.tls_groups = value;
    } else if (flag == "--https-port" || flag == "--http-port") {
      const auto port = venlox::testbed::parse_port(value);
      if (!port) return std::unexpected(fmt::format("{} wants a port number, not \"{}\"", flag, value));
      (flag == "--https-port" ? args.server.https_port : args.server.http_port) = *port;
    } else {
      return std::unexpected(fmt::format("unknown option {}", flag));
    }
  }
  if (!have_state_dir || args.server.state_dir.empty()) return std::unexpected(std::string("--state-dir is required"));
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
    fmt::print(stderr, "venlox-testbed: {}\n{}", args.error(), kUsage);
    return 2;
  }
  boost::asio::io_context io(1);
  auto server = venlox::testbed::Server::start(io, args->server);
  if (!server) {
    fmt::print(stderr, "venlox-testbed: {}\n", server.error());
    return 1;
  }
  for (const auto& warning : (*server)->warnings()) fmt::print(stderr, "venlox-testbed: {}\n", warning);
  // Handle signals before announcing the ports: whoever reads the line may stop us at once.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) (*server)->stop();
  });
  std::signal(SIGPIPE, SIG_IGN);

  const std::string line = (*server)->startup_record().dump() + "\n";
  if (args->port_file) {
    if (auto written = venlox::testbed::write_file_atomically(*args->port_file, line); !written) {
      fmt::print(stderr, "venlox-testbed: {}\n", written.error());
      return 1;
    }
  }
  // The link a newcomer pastes (or opens) to join this local deployment.
  fmt::print(stderr, "venlox-testbed: join link: {}\n", (*server)->startup_record()["join_link"].get<std::string>());
  std::fputs(line.c_str(), stdout);
  // Sign-in codes are mailed into the spool and said here, where whoever started it sees them.
  (*server)->state().sign_in.console = stdout;
  std::fflush(stdout);
  io.run();
  return 0;
}
