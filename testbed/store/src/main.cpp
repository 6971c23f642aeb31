// venlox-testbed-store: the testbed's stand-in for the S3-compatible object store.
//   venlox-testbed-store --state-dir DIR [--port N] [--port-file PATH]
#include <string_view>

#include "venlox/store/store_server.hpp"
#include "venlox/testbed/stand_in.hpp"

namespace {

// Handed to run_side_program beside kHelp; the option list here has to agree with the longer one
// there.
constexpr std::string_view kUsage = "usage: venlox-testbed-store --state-dir DIR [--port N] [--port-file PATH]\n";

// The JSON line quoted near the end has the shape StoreServer::startup_record() is documented to
// return, so the two change together.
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

// Holds no logic of its own: the server and options types go in as template arguments, the name
// and texts as values, and what the runner returns becomes the exit code.
int main(int argc, char** argv) {
  return venlox::testbed::run_side_program<venlox::store::StoreServer, venlox::store::StoreOptions>(
      "venlox-testbed-store", kUsage, kHelp, argc, argv);
}
