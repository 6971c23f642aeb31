#pragma once
// Ports a stand-in keeps across its restarts, marked where every stand-in of this user on the
// machine looks before it draws a port of its own. Without the mark, another stand-in drawing
// at random while the first is down (a restart in a test, beside dozens of other tests) can
// take the kept port, and the restart finds it held for good. A mark names the state folder
// that keeps the port (or, for a program beside the testbed, its file of the folder such as
// sfu.json) and counts only while that folder's kept ports (or that file) still name it, so a
// finished test's marks lapse with its folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace venlox::testbed {

// The shared folder of marks: /tmp/venlox-kept-ports-<uid>.
std::filesystem::path kept_port_marks_dir();

// Marks `port` as kept by `state_dir` (whose listen-ports.json names it), or by `keeper`, a
// program's own file of kept port (read_kept_port), when that is a file rather than a folder.
std::expected<void, std::string> mark_kept_port(const std::filesystem::path& marks, std::uint16_t port,
                                                const std::filesystem::path& keeper);

// Whether a live mark keeps `port`: its state folder's listen-ports.json still names the port.
bool port_kept_by_a_stand_in(const std::filesystem::path& marks, std::uint16_t port);

}  // namespace venlox::testbed
