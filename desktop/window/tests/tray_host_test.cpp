// Whether a tray host is there, against a stand-in StatusNotifier watcher on a private
// session bus (run under dbus-run-session).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "tray_host.hpp"

namespace venlox::window {
namespace {

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "</interface></node>";

// A watcher on its own connection and thread, saying what `host_registered` says (none:
// the property is missing, as with a broken watcher).
class FakeWatcher {
 public:
  explicit FakeWatcher(std::optional<bool> host_registered) : host_registered_(host_registered) {
    thread_ = std::thread([this] { serve(); });
    while (!ready_) g_usleep(1000);
  }
  ~FakeWatcher() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }

 private:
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
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError** error,
            gpointer self) -> GVariant* {
          const auto& registered = static_cast<FakeWatcher*>(self)->host_registered_;
          if (!registered) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
            return nullptr;
          }
          return g_variant_new_boolean(*registered);
        },
        nullptr,
        {}};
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
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_clear_error(&error);
    g_main_context_pop_thread_default(context_);
  }

  std::optional<bool> host_registered_;
  GMainContext* context_ = g_main_context_new();
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TrayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) GTEST_SKIP() << "no session bus";
  }
  void TearDown() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  GDBusConnection* bus_ = nullptr;
};

TEST_F(TrayHostTest, NoWatcherMeansNoTray) { EXPECT_FALSE(status_notifier_host_present(bus_, 2000)); }

TEST_F(TrayHostTest, AWatcherCountsOnlyWhenAHostIsRegistered) {
  const struct {
    std::optional<bool> registered;
    bool present;
  } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    FakeWatcher watcher(c.registered);
    EXPECT_EQ(status_notifier_host_present(bus_, 2000), c.present) << c.registered.value_or(false);
  }
  // Once the watcher is gone again, there is no tray.
  EXPECT_FALSE(status_notifier_host_present(bus_, 2000));
}

TEST(TrayHostWithoutBus, NoConnectionMeansNoTray) { EXPECT_FALSE(status_notifier_host_present(nullptr, 100)); }

}  // namespace
}  // namespace venlox::window
