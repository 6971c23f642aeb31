#pragma once
// Reading the X11 CLIPBOARD selection over a connection of our own: TARGETS negotiation,
// conversions into a property of a private window, and incremental (INCR) transfers.
// Every read opens its own connection and window and closes both before it returns, so
// reads never share anything and may run on several threads at once. They block, so they
// run on the blocking pool, never on the window system's thread (which may have to answer
// the conversion when a window of this program owns the clipboard).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::desktop {

// True when DISPLAY is set and non-empty and either GDK_BACKEND begins with "x11" or
// WAYLAND_DISPLAY is unset or empty. Worked out afresh at every call.
bool use_x11_clipboard();

// The clipboard's text in the first offered of UTF8_STRING, text/plain;charset=utf-8,
// STRING (read as ISO 8859-1) and text/plain; one trailing NUL byte dropped. Nothing when
// no transfer can be opened, nothing is offered or the one conversion fails (5 s).
std::optional<std::string> x11_read_text();

struct ClipboardProbe {
  std::optional<std::vector<std::uint8_t>> uri_list;  // when wanted, offered and read
  bool offers_png = false;
};
// Lists the offered targets and, when wanted, reads "text/uri-list" (262,144 bytes at most).
std::optional<ClipboardProbe> x11_probe_clipboard(unsigned seconds, bool want_uri_list);

// A "text/uri-list" as read over X11: every line a local file URL (host empty or
// "localhost"), file managers' copy/cut markers and comments passed over. Any other line,
// text that is not UTF-8, or more than 32 files: the empty list.
std::vector<std::filesystem::path> parse_x11_uri_list(std::string_view text);

// Keeps absolute paths naming regular files (links followed), at most 32, in order.
std::vector<std::filesystem::path> keep_regular_files(const std::vector<std::filesystem::path>& paths);

}  // namespace venlox::desktop
