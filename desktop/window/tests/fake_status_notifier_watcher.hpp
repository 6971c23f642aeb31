#pragma once
// A stand-in StatusNotifier watcher for the tray tests, on its own connection to the session
// bus and its own thread, so that the code under test calls it over the bus as it would a
// panel's. It owns org.kde.StatusNotifierWatcher from construction to destruction.
#include <gio/gio.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace venlox::window::testing {

struct FakeWatcherBehaviour {
  // What IsStatusNotifierHostRegistered says (none: the property is missing, as with a
  // broken watcher).
  std::optional<bool> host_registered = true;
  // How many of the first RegisterStatusNotifierItem calls it refuses with an error, as a
  // watcher that is not ready yet does.
  int refused_registrations = 0;
  // How many of the next ones it never answers, as a watcher that hangs does.
  int unanswered_registrations = 0;
  // The one item whose registrations it counts and answers as above (empty: every item).
  // An item of an earlier test can still be on the bus and register with each new watcher;
  // it is answered with success and not counted.
  std::string item_path;
};

class FakeWatcher {
 public:
  explicit FakeWatcher(FakeWatcherBehaviour behaviour = {}) : behaviour_(behaviour) {
    thread_ = std::thread([this] { serve(); });
    while (!ready_) g_usleep(1000);
  }
  ~FakeWatcher() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // RegisterStatusNotifierItem calls so far, refused ones too.
  int registrations() const { return registrations_; }
  // Those it answered with success.
  int accepted_registrations() const { return accepted_; }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto& watcher = *static_cast<FakeWatcher*>(self);
    if (std::string(method) != "RegisterStatusNotifierItem" || !watcher.counts(parameters)) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // A taken registration is counted as taken before it is counted at all: whoever reads the
    // registrations, then the accepted ones, never sees one that is on its way to being taken
    // as dropped.
    const int index = watcher.registrations_;
    if (index < watcher.behaviour_.refused_registrations) {
      watcher.registrations_ = index + 1;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not ready");
      return;
    }
    if (index < watcher.behaviour_.refused_registrations + watcher.behaviour_.unanswered_registrations) {
      watcher.unanswered_.push_back(invocation);  // answered only when the watcher goes
      watcher.registrations_ = index + 1;
      return;
    }
    ++watcher.accepted_;
    watcher.registrations_ = index + 1;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  bool counts(GVariant* parameters) const {
    if (behaviour_.item_path.empty()) return true;
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    return item != nullptr && behaviour_.item_path == item;
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError** error,
                          gpointer self) {
    const auto& registered = static_cast<FakeWatcher*>(self)->behaviour_.host_registered;
    if (!registered) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      return nullptr;
    }
    return g_variant_new_boolean(*registered);
  }

  void serve() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address, static_cast<GDBusConnectionFlags>(
                                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    if (bus != nullptr) {
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    }
    ready_ = true;
    while (!stop_) g_main_context_iteration(context_, TRUE);
    for (GDBusMethodInvocation* invocation : unanswered_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "going away");
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_clear_error(&error);
    g_main_context_pop_thread_default(context_);
  }

  FakeWatcherBehaviour behaviour_;
  GMainContext* context_ = g_main_context_new();
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> registrations_{0};
  std::atomic<int> accepted_{0};
  std::vector<GDBusMethodInvocation*> unanswered_;  // the watcher's thread only
  std::thread thread_;
};

}  // namespace venlox::window::testing
