// venlox-testbed-discord: the testbed's stand-in for the Discord relay service.
//   venlox-testbed-discord --state-dir DIR [--port N] [--port-file PATH] [--claim-seed FILE]
#include <string_view>

#include "venlox/discord_relay/relay_server.hpp"
#include "venlox/testbed/stand_in.hpp"

namespace {

namespace testbed = venlox::testbed;
namespace relay = venlox::discord_relay;

constexpr std::string_view kUsage =
    "usage: venlox-testbed-discord --state-dir DIR [--port N] [--port-file PATH] [--claim-seed FILE]\n";

// The start-up line quoted here is built by RelayServer::startup_record, so a change to either one
// needs the other.
constexpr std::string_view kHelp =
    "The testbed's stand-in for the Discord relay service, on 127.0.0.1 only.\n"
    "\n"
    "  --state-dir DIR     the testbed's state folder: its certificate, the relay's kept port\n"
    "                      (discord.json) and world (discord-world.json)\n"
    "  --port N            the HTTPS port; without it, the port kept from the first start\n"
    "  --port-file PATH    also write the start-up line to PATH\n"
    "  --claim-seed FILE   the seed that signs \"dev-1\" claim attestations (one line of unpadded\n"
    "                      base64url); without it, the test key of testdata/discord\n"
    "  --help              this text\n"
    "\n"
    "At start it prints one JSON line: {\"port\":N,\"url\":\"https://127.0.0.1:N\"}.\n"
    "SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char** argv) {
  // Both callbacks below hold this object by reference: the option callback fills it while the
  // flags are read, and the start callback hands it to the relay. It lives in main's frame, so it
  // outlasts the run_stand_in call that uses them.
  relay::RelayOptions options;
  return testbed::run_stand_in(
      {.name = "venlox-testbed-discord",
       .usage = kUsage,
       .help = kHelp,
       .option = [&options](std::string_view flag, std::string_view value) -> std::expected<bool, std::string> {
         // The relay's own flag is taken first; any other flag goes on to port_option, whose
         // result decides.
         if (flag == "--claim-seed") {
           options.claim_seed_file = value;
           return true;
         }
         return testbed::port_option("--port", options.port)(flag, value);
       },
       .start = [&options](boost::asio::io_context& io,
                           const testbed::StandInArguments& args) -> std::expected<testbed::StartedStandIn, std::string> {
         options.state_dir = args.state_dir;
         auto server = relay::RelayServer::start(io, options);
         if (!server) return std::unexpected(server.error());
         return testbed::started_stand_in(std::shared_ptr<relay::RelayServer>(std::move(*server)));
       }},
      argc, argv);
}
