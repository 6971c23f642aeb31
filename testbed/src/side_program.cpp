/*
 * Shared start-up steps for programs that run beside the testbed: reading their command line, and
 * announcing that they are up.
 */
#include "venlox/testbed/side_program.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

std::expected<SideProgramArguments, std::string> parse_side_program_arguments(int argc, char** argv) {
  SideProgramArguments args;
  // Every option takes a value, so each round uses two arguments, and a last option without one is
  // refused before its name is looked at. The value is taken as it stands, even if it begins with
  // dashes. A repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string_view value = argv[++i];
    if (flag == "--state-dir") {
      args.state_dir = value;
    } else if (flag == "--port-file") {
      args.port_file = std::filesystem::path(value);
    } else if (flag == "--port") {
      const auto port = parse_port(value);
      if (!port) return std::unexpected(fmt::format("--port wants a port number, not \"{}\"", value));
      args.port = *port;
    } else {
      return std::unexpected(fmt::format("unknown option {}", flag));
    }
  }
  if (args.state_dir.empty()) return std::unexpected(std::string("--state-dir is required"));
  return args;
}

bool announce_start(std::string_view program, const nlohmann::ordered_json& record,
                    const std::optional<std::filesystem::path>& port_file) {
  const std::string line = record.dump() + "\n";
  if (port_file) {
    // The file is written before the line is printed, so whoever reads the line finds the file
    // complete. If writing fails, nothing goes to standard output.
    if (auto written = write_file_atomically(*port_file, line); !written) {
      fmt::print(stderr, "{}: {}\n", program, written.error());
      return false;
    }
  }
  std::fputs(line.c_str(), stdout);
  // Output to a pipe is buffered, so without the flush a waiting parent might not see the line.
  std::fflush(stdout);
  return true;
}

}  // namespace venlox::testbed
