#include "venlox/testbed/stand_in.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

bool help_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing must stop exactly at the end of the text, so "80x" gives no port. 70000 does not fit
  // 16 bits and fails through ec, while 0 is accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::expected<StandInArguments, std::string> parse_stand_in_arguments(int argc, char** argv,
                                                                      const ProgramOption& option) {
  StandInArguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string_view value = argv[++i];
    if (flag == "--state-dir") {
      args.state_dir = value;
    } else if (flag == "--port-file") {
      args.port_file = std::filesystem::path(value);
    } else {
      // The callback has three outcomes: an error ends parsing with its own message, false means
      // the flag is not its own, true means the value was taken.
      std::expected<bool, std::string> taken = option ? option(flag, value) : false;
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return std::unexpected(fmt::format("unknown option {}", flag));
    }
  }
  if (args.state_dir.empty()) return std::unexpected(std::string("--state-dir is required"));
  return args;
}

// The returned option keeps a view of flag and a reference to port, so both must outlive it.
ProgramOption port_option(std::string_view flag, std::uint16_t& port) {
  return [flag, &port](std::string_view given, std::string_view value) -> std::expected<bool, std::string> {
    if (given != flag) return false;
    const auto parsed = parse_port(value);
    if (!parsed) return std::unexpected(fmt::format("{} wants a port number, not \"{}\"", flag, value));
    port = *parsed;
    return true;
  };
}

int run_stand_in(const StandInProgram& program, int argc, char** argv) {
  if (help_asked(argc, argv)) {
    fmt::print("{}\n{}", program.usage, program.help);
    return 0;
  }
  auto args = parse_stand_in_arguments(argc, argv, program.option);
  if (!args) {
    fmt::print(stderr, "{}: {}\n{}", program.name, args.error(), program.usage);
    return 2;
  }
  // A client that goes away while an answer is written is that connection's end, not ours.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(1);
  auto started = program.start(io, *args);
  if (!started) {
    fmt::print(stderr, "{}: {}\n", program.name, started.error());
    return 1;
  }
  for (const auto& warning : started->warnings) fmt::print(stderr, "{}: {}\n", program.name, warning);
  // Signals are handled before the start-up line goes out: whoever reads it may stop us at once.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&started](const boost::system::error_code& error, int) {
    if (!error) started->stop();
  });
  const std::string line = started->startup_record.dump() + "\n";
  // The port file comes before the line on stdout, so whoever reads that line already finds the
  // file in place.
  if (args->port_file) {
    if (auto written = write_file_atomically(*args->port_file, line); !written) {
      fmt::print(stderr, "{}: {}\n", program.name, written.error());
      return 1;
    }
  }
  for (const auto& note : started->notes) fmt::print(stderr, "{}: {}\n", program.name, note);
  std::fputs(line.c_str(), stdout);
  if (started->announced) started->announced();
  // Into a pipe stdout is buffered, and io.run() blocks next, so without the flush a waiting
  // reader might not see the line.
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace venlox::testbed
