// venlox-testbed: the local stand-in for the deployment's server.
//   venlox-testbed --state-dir DIR [--https-port N] [--http-port N] [--port-file PATH]
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "venlox/testbed/server.hpp"
#include "venlox/testbed/stand_in.hpp"

namespace {

namespace testbed = venlox::testbed;

// Turns the command line into one ServerOptions object and starts the server from it. main hands
// run_stand_in two callbacks that share that object: one applies a flag and its value, the other
// fills in the state folder and starts the server. Flags reach the server only if they are applied
// before the start callback runs, because that callback passes on a copy of the options.
constexpr std::string_view kUsage =
    "usage: venlox-testbed --state-dir DIR [--https-port N] [--http-port N] [--port-file PATH] [--tls-groups LIST] [--http3 0|1] [--tlog-publish-every SECONDS] [--tlog-keys DIR]\n";

// The flags described here and in kUsage are matched by literal strings in testbed_option, so a
// renamed or added flag has to change in all three places.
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
    "  --tlog-publish-every SECONDS\n"
    "                      sign transparency-log heads over new leaves this often (default 0:\n"
    "                      only when /_test/tlog/publish asks)\n"
    "  --tlog-keys DIR     take the log's root and log key seeds from DIR/root_key.seed and\n"
    "                      DIR/log_key.seed (made there when absent) instead of DIR/tlog\n"
    "                      of the state folder: keys that a build made to trust them pins\n"
    "  --help              this text\n"
    "\n"
    "At start it prints one JSON line: the ports, the certificate digest and the join link.\n"
    "Each sign-in code it mails is also printed, one line each.\n"
    "SIGINT or SIGTERM stops it.\n";

// The result has three outcomes: true when the flag was taken, false when it is none of the flags
// known here, and an error text when the flag is known but its value is bad.
std::expected<bool, std::string> testbed_option(testbed::ServerOptions& options, std::string_view flag,
                                                std::string_view value) {
  if (flag == "--http3") {
    if (value != "0" && value != "1") return std::unexpected(std::string("--http3 wants 0 or 1"));
    options.http3 = value == "1";
    return true;
  }
  if (flag == "--tlog-publish-every") {
    std::uint32_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars stops at the first character that is not a digit, so "30s" parses as 30 and only
    // the end check refuses it. "-1" and an empty value fail to parse, and 4294967296 overflows 32
    // bits; 0 is accepted.
    if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
      return std::unexpected(std::string("--tlog-publish-every wants a whole number of seconds"));
    }
    options.tlog_publish_every = std::chrono::seconds(seconds);
    return true;
  }
  if (flag == "--tlog-keys") {
    options.tlog_key_dir = std::filesystem::path(value);
    return true;
  }
  if (flag == "--tls-groups") {
    options.tls_groups = value;
    return true;
  }
  // An error or true ends the search here; only a plain false, meaning another flag, goes on to
  // the HTTP port. "--http-port 8080" therefore passes through this line and is taken by the next.
  if (auto https = testbed::port_option("--https-port", options.https_port)(flag, value); !https || *https) return https;
  return testbed::port_option("--http-port", options.http_port)(flag, value);
}

std::expected<testbed::StartedStandIn, std::string> start_testbed(boost::asio::io_context& io,
                                                                  testbed::ServerOptions options) {
  auto server = testbed::Server::start(io, std::move(options));
  if (!server) return std::unexpected(server.error());
  // Ownership becomes shared because the announced callback below keeps the server and uses it
  // after this function has returned.
  std::shared_ptr<testbed::Server> shared = std::move(*server);
  testbed::StartedStandIn started = testbed::started_stand_in(shared);
  started.warnings = shared->warnings();
  // The link a newcomer pastes (or opens) to join this local deployment.
  started.notes.push_back(fmt::format("join link: {}", shared->startup_line().join_link));
  // Sign-in codes are mailed into the spool and said here, where whoever started it sees them.
  started.announced = [shared] { shared->state().sign_in.console = stdout; };
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  testbed::ServerOptions options;
  return testbed::run_stand_in(
      {.name = "venlox-testbed",
       .usage = kUsage,
       .help = kHelp,
       .option = [&options](std::string_view flag, std::string_view value) {
         return testbed_option(options, flag, value);
       },
       .start = [&options](boost::asio::io_context& io, const testbed::StandInArguments& args) {
         // The state folder arrives with the parsed arguments, not through testbed_option, so it
         // must be set before the options are copied into start_testbed.
         options.state_dir = args.state_dir;
         return start_testbed(io, options);
       }},
      argc, argv);
}
