#include "tray_host.hpp"

namespace venlox::window {

namespace {

// Enough for a watcher on the same machine to answer; short enough that a close does not
// seem to hang when it never does.
constexpr int kSessionProbeTimeoutMs = 500;

}  // namespace

bool status_notifier_host_present(GDBusConnection* bus, int timeout_ms) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool status_notifier_host_present_on_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const bool present = status_notifier_host_present(bus, kSessionProbeTimeoutMs);
  if (bus != nullptr) g_object_unref(bus);
  return present;
}

}  // namespace venlox::window
