#pragma once
// Start-up chores of the stand-ins: the state folder, the files they keep in it (the port file
// scripts wait for among them), and the testbed's kept ports.
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"

namespace venlox::testbed {

// Creates the folder (and parents) and restricts it to its owner (0700).
std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir);

// Writes `contents` to `path` (owner-only) through a flushed temporary file and a
// rename, so a reader never sees a half-written file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& contents);

// The listening ports the testbed chose on its first start, kept in its state folder so a
// program that joined it finds it again on later starts.
struct KeptPorts {
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t web_port = 0;  // 0 in a folder kept before the web site had a port
  std::uint16_t files_port = 0;  // 0 in a folder kept before the file host had a port
};
const api::WireRecord<KeptPorts>& wire_record(std::type_identity<KeptPorts>);
// The ports a listen-ports.json text names: each value that is a port number (1 to 65535), any
// other left at 0; none when the text is no JSON object.
std::optional<KeptPorts> kept_ports_in(std::string_view text);
struct KeptPortsRead {
  std::optional<KeptPorts> ports;  // nothing before the first start
  // A file that could not be read was moved aside (new ports are then chosen).
  std::optional<std::string> problem;
};
std::filesystem::path kept_ports_file(const std::filesystem::path& state_dir);
KeptPortsRead read_kept_ports(const std::filesystem::path& state_dir);
std::expected<void, std::string> keep_ports(const std::filesystem::path& state_dir, KeptPorts ports);

// The "port" a program beside the testbed keeps in its file of the folder (store.json,
// sfu.json); none before its first start, or when the file does not read as one.
std::optional<std::uint16_t> read_kept_port(const std::filesystem::path& file);

// Renames a damaged file to "<file>.damaged-<unix time>[-n]" so it is neither lost nor read
// again; the new name, or the reason it could not be moved.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file);

}  // namespace venlox::testbed
