/*
 * Writes one small file per port, named by the port number and holding the keeper's path, and
 * later follows that path to learn whether the keeper still claims the port. Nothing here deletes
 * a mark; a stale one simply stops counting.
 */
#include "kept_port_marks.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace fs = std::filesystem;

fs::path kept_port_marks_dir() { return fs::path("/tmp") / fmt::format("venlox-kept-ports-{}", ::getuid()); }

std::expected<void, std::string> mark_kept_port(const fs::path& marks, std::uint16_t port, const fs::path& keeper) {
  if (auto made = create_private_dir(marks); !made) {
    return std::unexpected(fmt::format("cannot make {}: {}", marks.string(), made.error().message()));
  }
  std::error_code error;
  // The mark may be read from another working directory, where a relative path would lead
  // elsewhere.
  const fs::path absolute = fs::absolute(keeper, error);
  if (error) return std::unexpected(fmt::format("cannot name {}: {}", keeper.string(), error.message()));
  const fs::path mark = marks / std::to_string(port);
  if (auto written = write_private_file_atomic(mark, std::string_view(absolute.string())); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", mark.string(), written.error().message()));
  }
  return {};
}

bool port_kept_by_a_stand_in(const fs::path& marks, std::uint16_t port) {
  const auto mark = read_file_bytes(marks / std::to_string(port));
  if (!mark) return false;
  const fs::path keeper(std::string(mark->begin(), mark->end()));
  std::error_code error;
  // A keeper that is a file holds its one port; otherwise it is taken as a folder with a list.
  if (fs::is_regular_file(keeper, error)) return port != 0 && read_kept_port(keeper) == port;
  const auto kept = read_file_bytes(keeper / "listen-ports.json");
  if (!kept) return false;
  const auto ports = kept_ports_in(std::string_view(reinterpret_cast<const char*>(kept->data()), kept->size()));
  // Port 0 asks the system to choose, so it cannot be kept.
  if (!ports || port == 0) return false;
  return ports->https_port == port || ports->http_port == port || ports->web_port == port || ports->files_port == port;
}

}  // namespace venlox::testbed
