#include "venlox/testbed/startup.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "venlox/testbed/private_files.hpp"

namespace venlox::testbed {

std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dir(dir); !made) {
    return std::unexpected(fmt::format("cannot prepare the state folder {}: {}", dir.string(), made.error().message()));
  }
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, const std::string& contents) {
  if (auto written = write_private_file_atomic(path, std::string_view(contents)); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::filesystem::path aside = fmt::format("{}.damaged-{}", file.string(), now);
  std::error_code error;
  for (int n = 1; std::filesystem::exists(aside, error); ++n) aside = fmt::format("{}.damaged-{}-{}", file.string(), now, n);
  std::filesystem::rename(file, aside, error);
  if (error) return std::unexpected(error.message());
  return aside;
}

std::filesystem::path kept_ports_file(const std::filesystem::path& state_dir) { return state_dir / "listen-ports.json"; }

namespace {

std::optional<std::uint16_t> port_in(const nlohmann::json& record, const char* key) {
  if (!record.contains(key) || !record.at(key).is_number_unsigned()) return std::nullopt;
  const auto port = record.at(key).get<std::uint64_t>();
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<std::uint16_t> read_kept_port(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  const auto record = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  return record.is_object() ? port_in(record, "port") : std::nullopt;
}

KeptPortsRead read_kept_ports(const std::filesystem::path& state_dir) {
  const auto file = kept_ports_file(state_dir);
  auto bytes = read_file_bytes(file);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return {};
  if (bytes) {
    const auto record =
        nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    if (record.is_object()) {
      auto https = port_in(record, "https_port");
      auto http = port_in(record, "http_port");
      if (https && http)
        return KeptPortsRead{.ports = KeptPorts{*https, *http, port_in(record, "web_port").value_or(0),
                                                port_in(record, "files_port").value_or(0)}};
    }
  }
  auto aside = move_aside(file);
  return KeptPortsRead{.problem = aside ? fmt::format("{} is damaged; kept as {}, choosing new ports", file.string(),
                                                      aside->string())
                                        : fmt::format("{} is damaged and cannot be moved aside ({}); choosing new ports",
                                                      file.string(), aside.error())};
}

std::expected<void, std::string> keep_ports(const std::filesystem::path& state_dir, KeptPorts ports) {
  const nlohmann::ordered_json record{
      {"https_port", ports.https_port}, {"http_port", ports.http_port}, {"web_port", ports.web_port},
      {"files_port", ports.files_port}};
  return write_file_atomically(kept_ports_file(state_dir), record.dump() + "\n");
}

}  // namespace venlox::testbed
