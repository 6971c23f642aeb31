#pragma once
// What the three stand-in programs (the testbed, its room server and its object store) share
// as programs: the command line, the start-up line on standard output and in the port file,
// SIGINT and SIGTERM for an orderly stop, and their exit codes (0 after a stop, 1 when the
// start fails, 2 for a command line they cannot take). Each program's main only says which
// options it takes and how its server starts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace venlox::testbed {

// Whether any argument asks for the help text ("--help" or "-h").
bool help_asked(int argc, char** argv);
// A port number, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// What every stand-in's command line carries.
struct StandInArguments {
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> port_file;
};

// A program's own option: whether it took the flag (false: unknown to this program), or what
// is wrong with its value.
using ProgramOption = std::function<std::expected<bool, std::string>(std::string_view flag, std::string_view value)>;

// Takes "--flag value" pairs: --state-dir (required) and --port-file, and hands every other
// flag to `option`. The error says what is wrong.
std::expected<StandInArguments, std::string> parse_stand_in_arguments(int argc, char** argv,
                                                                      const ProgramOption& option);

// The option "<flag> N" that sets `port`.
ProgramOption port_option(std::string_view flag, std::uint16_t& port);

// A started stand-in, as its program's start hands it over.
struct StartedStandIn {
  // The one JSON line it announces (on standard output and in the port file).
  nlohmann::ordered_json startup_record;
  // Closes its ports and connections, so that its io_context runs out of work.
  std::function<void()> stop;
  // What its start found wrong but went on from, said on standard error first.
  std::vector<std::string> warnings;
  // Said on standard error once the port file is written, just before the start-up line.
  std::vector<std::string> notes;
  // Runs once the start-up line is out.
  std::function<void()> announced;
  // The server itself, kept until the io_context has stopped running.
  std::shared_ptr<void> server;
};

template <class Server>
StartedStandIn started_stand_in(std::shared_ptr<Server> server) {
  return StartedStandIn{.startup_record = server->startup_record(), .stop = [server] { server->stop(); }, .server = server};
}

struct StandInProgram {
  std::string_view name;   // every line it writes to standard error starts "<name>: "
  std::string_view usage;  // "usage: ...\n"
  std::string_view help;   // printed after the usage for --help
  ProgramOption option;    // its own options beside --state-dir and --port-file
  std::function<std::expected<StartedStandIn, std::string>(boost::asio::io_context&, const StandInArguments&)> start;
};

// The whole program: answers --help, reads the command line, starts the server on one
// io_context, announces it and runs until SIGINT or SIGTERM has stopped it. The exit code.
int run_stand_in(const StandInProgram& program, int argc, char** argv);

// The room server and the object store: "--state-dir DIR [--port N] [--port-file PATH]",
// their server started from Options {state_dir, port}.
template <class Server, class Options>
int run_side_program(std::string_view name, std::string_view usage, std::string_view help, int argc, char** argv) {
  std::uint16_t port = 0;
  return run_stand_in(
      {.name = name,
       .usage = usage,
       .help = help,
       .option = port_option("--port", port),
       .start = [&port](boost::asio::io_context& io,
                        const StandInArguments& args) -> std::expected<StartedStandIn, std::string> {
         Options options;
         options.state_dir = args.state_dir;
         options.port = port;
         auto server = Server::start(io, std::move(options));
         if (!server) return std::unexpected(server.error());
         return started_stand_in(std::shared_ptr<Server>(std::move(*server)));
       }},
      argc, argv);
}

}  // namespace venlox::testbed
