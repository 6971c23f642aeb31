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
  // A rename can replace an existing file, so a taken name gets a counter: a second damaged file
  // within second 1700000000 ends in ".damaged-1700000000-1".
  for (int n = 1; std::filesystem::exists(aside, error); ++n) aside = fmt::format("{}.damaged-{}-{}", file.string(), now, n);
  std::filesystem::rename(file, aside, error);
  if (error) return std::unexpected(error.message());
  return aside;
}

std::filesystem::path kept_ports_file(const std::filesystem::path& state_dir) { return state_dir / "listen-ports.json"; }

namespace {

// A member missing from the record reads as its default instead of failing the whole record.
// kept_ports_in relies on this when it leaves out values that are no port.
constexpr api::WireField<KeptPorts> kKeptPortsFields[] = {
    api::field<&KeptPorts::https_port>("https_port", api::Absent::or_default),
    api::field<&KeptPorts::http_port>("http_port", api::Absent::or_default),
    api::field<&KeptPorts::web_port>("web_port", api::Absent::or_default),
    api::field<&KeptPorts::files_port>("files_port", api::Absent::or_default)};
constexpr api::WireRecord<KeptPorts> kKeptPorts{"struct KeptPorts", kKeptPortsFields, api::WireForms::object};

bool is_port_number(const nlohmann::json& value) {
  // The type test comes first, so get() never meets a string, a negative number or a fraction. 0
  // and 65536 fail on the range.
  return value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535;
}

}  // namespace

const api::WireRecord<KeptPorts>& wire_record(std::type_identity<KeptPorts>) { return kKeptPorts; }

std::optional<KeptPorts> kept_ports_in(std::string_view text) {
  // With exceptions off, text that does not parse gives a discarded value, which is not an object
  // and so ends in the return below.
  const auto record = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  // A value that is no port reads as a port not kept, so a damaged entry costs only itself.
  nlohmann::ordered_json ports = nlohmann::ordered_json::object();
  for (const auto& [key, value] : record.items())
    if (is_port_number(value)) ports[key] = value.get<std::uint64_t>();
  auto read = api::read_wire<KeptPorts>(api::json_doc_from_value(ports).root());
  if (!read) return std::nullopt;
  return *read;
}

std::optional<std::uint16_t> read_kept_port(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  const auto record = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object() || !record.contains("port") || !is_port_number(record.at("port"))) return std::nullopt;
  return static_cast<std::uint16_t>(record.at("port").get<std::uint64_t>());
}

KeptPortsRead read_kept_ports(const std::filesystem::path& state_dir) {
  const auto file = kept_ports_file(state_dir);
  auto bytes = read_file_bytes(file);
  // No file is the normal state before any ports were kept: the result is empty and carries no
  // problem. Other read errors go on to the damaged case.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return {};
  if (bytes) {
    const auto ports = kept_ports_in(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Only https_port and http_port decide whether the record is usable; it still counts when
    // web_port or files_port is 0.
    if (ports && ports->https_port != 0 && ports->http_port != 0) return KeptPortsRead{.ports = *ports};
  }
  // Moving the file first preserves its bytes, because a later keep_ports writes to the same name.
  // A failed move only changes the problem text.
  auto aside = move_aside(file);
  return KeptPortsRead{.problem = aside ? fmt::format("{} is damaged; kept as {}, choosing new ports", file.string(),
                                                      aside->string())
                                        : fmt::format("{} is damaged and cannot be moved aside ({}); choosing new ports",
                                                      file.string(), aside.error())};
}

std::expected<void, std::string> keep_ports(const std::filesystem::path& state_dir, KeptPorts ports) {
  auto record = api::to_wire_text(ports);
  if (!record) return std::unexpected(record.error().text());
  return write_file_atomically(kept_ports_file(state_dir), *record + "\n");
}

}  // namespace venlox::testbed
