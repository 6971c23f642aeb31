// Entry of the desktop program.
#include <cstdio>
#include <string_view>

#include "venlox/desktop/startup.hpp"
#include "venlox/window/desktop_app.hpp"

namespace {

// The literals around the #ifdef are joined into one string, so each line carries its own newline
// and the VENLOX_DEV_SCRIPT entry exists only in builds with VENLOX_TEST_HOOKS.
constexpr std::string_view kUsage =
    "usage: venlox [venlox://join/...]\n"
    "       venlox --help\n"
    "\n"
    "Starts the Venlox desktop program, or hands a join link to the one already running\n"
    "for this user and data directory.\n"
    "\n"
    "options:\n"
    "  -h, --help                   print this text and exit\n"
    "  venlox://join/...            a join link: the program offers to join that server\n"
    "\n"
    "environment:\n"
    "  VENLOX_DATA_DIR              the data directory (default: ~/.local/share/venlox)\n"
    "  VENLOX_OVERLAY               relay overlay: off, prefer or strict (built-in server only)\n"
    "  VENLOX_OVERLAY_RELAY         an overlay relay to use (built-in server only)\n"
    "  VENLOX_OVERLAY_RELAY_CERT    that relay's certificate (built-in server only)\n"
    "  VENLOX_DEV_ACCESS_KEY        a developer access key (built-in server only)\n"
    "  VENLOX_CLIENT_POLICY_URL_OVERRIDE  where the client policy is read (built-in server only)\n"
    "  VENLOX_HTTP3                 0 turns HTTP/3 off; requests then go over TCP\n"
    "  VENLOX_KEYSTORE_MACHINE_ID   the machine identity the file keystore uses in place\n"
    "                               of /etc/machine-id\n"
    "  VENLOX_ENABLE_COMPOSITING    set (any value) to keep the web view's GPU compositing\n"
    "                               and GTK's GL (otherwise GDK_GL=disable, unless set)\n"
    "  VENLOX_START_ROUTE           the interface route to open first (for developers)\n"
#ifdef VENLOX_TEST_HOOKS
    "  VENLOX_DEV_SCRIPT            a script file run in the page once loaded (for tests)\n"
#endif
    "  VENLOX_SHELL_TRACE           set to trace the page's calls and the start's stages on\n"
    "                               standard error\n"
    "  R2_S3_ENDPOINT, R2_PUBLIC_URL  media storage endpoints when the build fixes none\n"
    "  GST_AUDIO_SINK               the audio output (default: pulsesink)\n"
    "  XDG_RUNTIME_DIR              where the single-instance lock and socket live\n";

bool help_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

// If run returns, control falls off the end of main and the exit status is 0.
int main(int argc, char** argv) {
  // Answered before anything else: no display, no data directory, no hand-over to a
  // running instance.
  if (help_requested(argc, argv)) {
    // The size is passed because a string_view does not promise a terminating zero.
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  // Has to come before run: it sets environment variables that WebKit and GTK read as they start,
  // and changing the environment is unsafe once other threads may be reading it. With
  // VENLOX_ENABLE_COMPOSITING set to valid UTF-8 it changes nothing.
  venlox::desktop::apply_web_view_defaults(/*also_compositing_mode=*/true);
  venlox::window::run(argc, argv);
}
