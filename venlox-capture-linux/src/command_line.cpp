#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

namespace venlox::capture_helper {

std::string_view mode_log_name(Mode mode) { return mode == Mode::Screen ? "Screen" : "Camera"; }

namespace {

constexpr const char* kSocketHelp =
    "Path of the Unix socket that the parent (Venlox main) is listening on. We connect to it once at startup; "
    "closing this socket is the parent's signal to make us exit";
constexpr const char* kModeHelp =
    "What to capture. `screen` (default) drives the portal/PipeWire or X11/SHM backend; `camera` drives V4L2. They "
    "share the Format/Frame wire protocol and differ only in enumeration/selection — and camera skips the "
    "session-type probe entirely (V4L2 is display-agnostic)";
constexpr const char* kAudioHelp =
    "Also capture the machine's audio output and stream it alongside the video. A spawn-time flag rather than a "
    "protocol message because the portal dialog is this helper's picker — there is no Select round trip to carry "
    "the decision on, unlike macOS. Ignored in camera mode";
constexpr const char* kMaxFpsHelp =
    "Frames per second the publish will carry; the capture is asked for no more (PipeWire framerate preference, "
    "X11 tick). 0 = the source's own rate";
// Digits only, in base 10, within 32 bits.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc{} || at != end) return std::nullopt;
  return value;
}

constexpr const char* kUsage = "Usage: venlox-capture-linux [OPTIONS] --socket <SOCKET>";

}  // namespace

std::variant<Args, ParseExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"", std::string(kProgramName)};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));
  Args args;
  std::string mode = "screen";
  app.add_option("--socket", args.socket, kSocketHelp)->required()->type_name("SOCKET");
  app.add_option("--mode", mode, kModeHelp)
      ->check(CLI::IsMember({"screen", "camera"}))
      ->type_name("MODE")
      ->capture_default_str();
  app.add_flag("--audio", args.audio, kAudioHelp)->disable_flag_override()->default_str("false");
  // Read here in base 10: the library's own reading takes "0x10", "+5" and " 5", and "010" as 8.
  std::string max_fps = "0";
  app.add_option("--max-fps", max_fps, kMaxFpsHelp)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return decimal_u32(text) ? std::string() : "not a whole number from 0 to 4294967295: " + text;
          },
          "UINT32"))
      ->type_name("MAX_FPS")
      ->capture_default_str();
  try {
    // The switch takes no value at all, not even the one it stands for ("--audio=true").
    for (int i = 1; i < argc; ++i)
      if (std::string_view(argv[i]).starts_with("--audio=")) throw CLI::ArgumentMismatch("--audio takes no value");
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion& version) {
    return ParseExit{0, std::string(version.what()) + "\n", {}};
  } catch (const CLI::ParseError& refused) {
    return ParseExit{2, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", refused.what(), kUsage)};
  }
  args.mode = mode == "camera" ? Mode::Camera : Mode::Screen;
  args.max_fps = *decimal_u32(max_fps);
  return args;
}

}  // namespace venlox::capture_helper
