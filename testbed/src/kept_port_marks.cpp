#include "kept_port_marks.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/testbed/private_files.hpp"

namespace venlox::testbed {

namespace fs = std::filesystem;

fs::path kept_port_marks_dir() { return fs::path("/tmp") / fmt::format("venlox-kept-ports-{}", ::getuid()); }

std::expected<void, std::string> mark_kept_port(const fs::path& marks, std::uint16_t port, const fs::path& state_dir) {
  if (auto made = create_private_dir(marks); !made) {
    return std::unexpected(fmt::format("cannot make {}: {}", marks.string(), made.error().message()));
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(state_dir, error);
  if (error) return std::unexpected(fmt::format("cannot name {}: {}", state_dir.string(), error.message()));
  const fs::path mark = marks / std::to_string(port);
  if (auto written = write_private_file_atomic(mark, std::string_view(absolute.string())); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", mark.string(), written.error().message()));
  }
  return {};
}

bool port_kept_by_a_stand_in(const fs::path& marks, std::uint16_t port) {
  const auto mark = read_file_bytes(marks / std::to_string(port));
  if (!mark) return false;
  const fs::path state_dir(std::string(mark->begin(), mark->end()));
  const auto kept = read_file_bytes(state_dir / "listen-ports.json");
  if (!kept) return false;
  const auto record = nlohmann::json::parse(kept->begin(), kept->end(), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return false;
  for (const auto& [key, value] : record.items()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() == port) return true;
  }
  return false;
}

}  // namespace venlox::testbed
