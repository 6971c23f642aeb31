// Whether a tray host is there, against a stand-in StatusNotifier watcher on a private
// session bus (run under dbus-run-session).
#include <gtest/gtest.h>

#include <optional>

#include "fake_status_notifier_watcher.hpp"
#include "tray_host.hpp"

namespace venlox::window {
namespace {

using testing::FakeWatcher;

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
    FakeWatcher watcher({.host_registered = c.registered});
    EXPECT_EQ(status_notifier_host_present(bus_, 2000), c.present) << c.registered.value_or(false);
  }
  // Once the watcher is gone again, there is no tray.
  EXPECT_FALSE(status_notifier_host_present(bus_, 2000));
}

TEST(TrayHostWithoutBus, NoConnectionMeansNoTray) { EXPECT_FALSE(status_notifier_host_present(nullptr, 100)); }

}  // namespace
}  // namespace venlox::window
