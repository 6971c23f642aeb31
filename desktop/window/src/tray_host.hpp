#pragma once
// Whether a tray is really there to hide the window into: an indicator only shows when a
// StatusNotifier host (the panel's tray) is registered with the session's watcher. Without
// one, hiding the window would leave an invisible process nobody can bring back.
#include <gio/gio.h>

namespace venlox::window {

// Asks org.kde.StatusNotifierWatcher on `bus` whether a host is registered, waiting at
// most `timeout_ms`; no watcher, no answer in time, or any error counts as none. Starts
// no service. Blocks the calling thread for the call.
bool status_notifier_host_present(GDBusConnection* bus, int timeout_ms);

// The same on the session bus (none without one).
bool status_notifier_host_present_on_session_bus();

}  // namespace venlox::window
