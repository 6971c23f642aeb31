#pragma once
// What the programs that run beside the testbed on its folder (the room server, the object
// store) share: their command line and their start-up line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace venlox::testbed {

struct SideProgramArguments {
  std::filesystem::path state_dir;
  std::uint16_t port = 0;  // 0: the port kept from the first start
  std::optional<std::filesystem::path> port_file;
};

// "--state-dir DIR [--port N] [--port-file PATH]"; the error says what is wrong.
std::expected<SideProgramArguments, std::string> parse_side_program_arguments(int argc, char** argv);

// Writes the start-up line to the port file (when one is asked) and to standard output;
// false, with the reason on standard error under the program's name, when the file cannot be
// written.
bool announce_start(std::string_view program, const nlohmann::ordered_json& record,
                    const std::optional<std::filesystem::path>& port_file);

}  // namespace venlox::testbed
