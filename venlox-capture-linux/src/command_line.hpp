#pragma once
// The helper's command line: where the parent's socket is, what to capture, whether to take
// the machine's sound as well, and a frame-rate limit.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace venlox::capture_helper {

enum class Mode { Screen, Camera };

// "Screen" or "Camera", as the session's first log line names the mode.
std::string_view mode_log_name(Mode mode);

struct Args {
  std::string socket;
  Mode mode = Mode::Screen;
  bool audio = false;
  std::uint32_t max_fps = 0;  // 0: no limit given
};

// --help, --version or a refused command line: what to print and the exit status (0 or 2).
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

std::variant<Args, ParseExit> parse_command_line(int argc, const char* const* argv);

inline constexpr std::string_view kProgramName = "venlox-capture-linux";
inline constexpr std::string_view kVersion = "1.1.0";

}  // namespace venlox::capture_helper
