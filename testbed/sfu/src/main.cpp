// venlox-testbed-sfu: the testbed's stand-in room server.
//   venlox-testbed-sfu --state-dir DIR [--port N] [--port-file PATH]
#include <string_view>

#include "venlox/sfu/sfu_server.hpp"
#include "venlox/testbed/stand_in.hpp"

namespace {

// A new option has to be named here and explained in kHelp as well; the two texts are written
// separately and nothing keeps them in step.
constexpr std::string_view kUsage = "usage: venlox-testbed-sfu --state-dir DIR [--port N] [--port-file PATH]\n";

// The JSON line quoted here has to match SfuServer::startup_record(), and the default for --port
// has to match SfuOptions, where 0 stands for the kept port.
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

// Only the two types and the texts belong to this program; the exit status is whatever the shared
// runner returns.
int main(int argc, char** argv) {
  return venlox::testbed::run_side_program<venlox::sfu::SfuServer, venlox::sfu::SfuOptions>("venlox-testbed-sfu", kUsage,
                                                                                           kHelp, argc, argv);
}
