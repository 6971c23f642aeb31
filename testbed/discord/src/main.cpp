// venlox-testbed-discord: the testbed's stand-in for the Discord relay service.
//   venlox-testbed-discord --state-dir DIR [--port N] [--port-file PATH]
#include <string_view>

#include "venlox/discord_relay/relay_server.hpp"
#include "venlox/testbed/stand_in.hpp"

namespace {

constexpr std::string_view kUsage = "usage: venlox-testbed-discord --state-dir DIR [--port N] [--port-file PATH]\n";

constexpr std::string_view kHelp =
    "The testbed's stand-in for the Discord relay service, on 127.0.0.1 only.\n"
    "\n"
    "  --state-dir DIR     the testbed's state folder: its certificate, the relay's kept port\n"
    "                      (discord.json) and world (discord-world.json)\n"
    "  --port N            the HTTPS port; without it, the port kept from the first start\n"
    "  --port-file PATH    also write the start-up line to PATH\n"
    "  --help              this text\n"
    "\n"
    "At start it prints one JSON line: {\"port\":N,\"url\":\"https://127.0.0.1:N\"}.\n"
    "SIGINT or SIGTERM stops it.\n";

}  // namespace

int main(int argc, char** argv) {
  return venlox::testbed::run_side_program<venlox::discord_relay::RelayServer, venlox::discord_relay::RelayOptions>(
      "venlox-testbed-discord", kUsage, kHelp, argc, argv);
}
