// The tray's item ends up registered with the session's StatusNotifier watcher however the
// watcher behaves at first, against a stand-in watcher on a private session bus (run under
// dbus-run-session, with a display for GTK).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_status_notifier_watcher.hpp"
#include "spin_main_loop.hpp"
#include "tray_item.hpp"

namespace venlox::window {
namespace {

using testing::FakeWatcher;
using testing::FakeWatcherBehaviour;
using testing::spin_until;

// Long enough that a registration the watcher answers is never taken for a lost one on a
// loaded machine, short enough for the test.
constexpr int kFirstWaitMs = 2000;
constexpr int kDeadlineMs = 30'000;

// The item's waits for a registration, ended by the test instead of by the clock: a wait
// is ended only once every registration sent (the library's and the item's own) has reached
// the watcher and none was taken, when it is certainly lost. A wait timed by the clock could
// also lapse on a loaded machine while a taken registration's answer was still on its way.
class ManualWaits {
 public:
  void give_to(TrayItemSettings& settings) {
    settings.start_wait = [this](int, GSourceFunc over, gpointer data) {
      pending_[++last_] = {over, data};
      return last_;
    };
    settings.cancel_wait = [this](guint id) { pending_.erase(id); };
  }
  // Ends the oldest wait still running, if any.
  void end_one() {
    if (pending_.empty()) return;
    const Wait wait = pending_.begin()->second;
    pending_.erase(pending_.begin());
    wait.over(wait.data);
  }

 private:
  struct Wait {
    GSourceFunc over;
    gpointer data;
  };
  std::map<guint, Wait> pending_;
  guint last_ = 0;
};

// Whether the indicator library dropped its own registration while this lives. When the
// watcher's name is reported before the library's bus connection is ready (the two come by
// separate ways, in either order on a loaded machine), the library asks GIO for a proxy on no
// connection, which GIO refuses with a critical, and it never registers with that watcher;
// the item's wait then ends with a registration of its own. GIO's critical is the only sign.
class LibraryDrops {
 public:
  LibraryDrops()
      : handler_(g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, &LibraryDrops::on_critical, this)) {}
  ~LibraryDrops() { g_log_remove_handler("GLib-GIO", handler_); }
  LibraryDrops(const LibraryDrops&) = delete;
  LibraryDrops& operator=(const LibraryDrops&) = delete;
  bool dropped() const { return dropped_; }

 private:
  static void on_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    const std::string_view text(message != nullptr ? message : "");
    if (text.starts_with("g_dbus_proxy_new: assertion")) static_cast<LibraryDrops*>(self)->dropped_ = true;
    g_log_default_handler(domain, level, message, nullptr);
  }
  guint handler_;
  bool dropped_ = false;
};

class TrayItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    // Held for the whole test, as the window's program holds it: the bus connection is a
    // process-wide object that ends with its last holder, and a new one between two items
    // would be a start the program never makes.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) GTEST_SKIP() << "no session bus";
  }
  void TearDown() override { g_clear_object(&bus_); }

  // Each item of the process has a name of its own: an earlier item's object can stay on the
  // bus after the item is gone (the library keeps it while a registration it sent is
  // unanswered), and a second one at its path could not be exported.
  std::unique_ptr<TrayItem> make_item(ManualWaits* waits = nullptr) {
    item_id_ = "tray_item_test_" + std::to_string(++items_made_);  // at next_item_path()
    TrayItemSettings settings{.id = item_id_,
                              .icon = "tray-item-test",
                              .description = "test",
                              .icon_dir = g_get_tmp_dir(),
                              .first_wait_ms = kFirstWaitMs,
                              .longest_wait_ms = 4 * kFirstWaitMs};
    if (waits != nullptr) waits->give_to(settings);
    auto item = TrayItem::create(std::move(settings), [this] { ++watchers_gone_; });
    if (!item) return nullptr;
    (*item)->show("tray-item-test", "Test", one_entry_menu("Open"));
    return std::move(*item);
  }

  // Where the next item made is on the bus, as it registers itself with a watcher.
  static std::string next_item_path() {
    return "/org/ayatana/NotificationItem/tray_item_test_" + std::to_string(items_made_ + 1);
  }

  std::string item_path() const { return "/org/ayatana/NotificationItem/" + item_id_; }

  static GtkMenu* one_entry_menu(const char* label) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
  }

  // The item's menu as a tray host reads it over the bus (empty when it cannot be read).
  std::string menu_layout() const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::optional<std::string> layout;
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), (item_path() + "/Menu").c_str(),
        "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer out) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          gchar* text = reply ? g_variant_print(reply, FALSE) : g_strdup("");
          *static_cast<std::optional<std::string>*>(out) = text;
          g_free(text);
          if (reply) g_variant_unref(reply);
        },
        &layout);
    spin_until([&] { return layout.has_value(); }, kDeadlineMs);
    g_object_unref(bus);
    return layout.value_or("");
  }

  // Whether the menu read over the bus comes to hold one entry, labelled `label`, under its
  // root; each distinct read is kept for the failure message.
  bool shows_menu_with(const std::string& label) {
    reads_.clear();
    const std::string entry = "(0, {'children-display': <'submenu'>}, [<(";
    return spin_until(
        [&] {
          const std::string layout = menu_layout();
          if (reads_.empty() || reads_.back() != layout) reads_.push_back(layout);
          return layout.find(entry) != std::string::npos &&
                 layout.find("'label': <'" + label + "'>") != std::string::npos;
        },
        kDeadlineMs);
  }
  std::string reads_seen() const {
    std::string seen = "the menu as read over the bus, each change in turn:";
    for (const auto& read : reads_) seen += "\n  " + (read.empty() ? std::string("(no answer)") : read);
    return seen;
  }

  GDBusConnection* bus_ = nullptr;
  std::vector<std::string> reads_;
  int watchers_gone_ = 0;
  inline static int items_made_ = 0;  // over the whole process, whichever test made them
  std::string item_id_;
};

TEST_F(TrayItemTest, TheItemEndsUpRegisteredHoweverTheWatcherStarts) {
  const struct {
    const char* name;
    bool watcher_first;
    FakeWatcherBehaviour behaviour;
    int own_registrations;  // the item's own, one for each registration the watcher dropped
  } cases[] = {
      {"a watcher there first that answers", true, {}, 0},
      {"a watcher there first that refuses the first registration", true, {.refused_registrations = 1}, 1},
      {"a watcher there first that refuses two registrations", true, {.refused_registrations = 2}, 2},
      {"a watcher there first that never answers the first registration", true, {.unanswered_registrations = 1}, 1},
      {"a watcher that comes after the item", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryDrops drops;
    FakeWatcherBehaviour behaviour = c.behaviour;
    behaviour.item_path = next_item_path();
    std::optional<FakeWatcher> watcher;
    if (c.watcher_first) watcher.emplace(behaviour);
    ManualWaits waits;
    auto item = make_item(&waits);
    ASSERT_NE(item, nullptr) << "no indicator library";
    if (!c.watcher_first) {
      ASSERT_TRUE(spin_until([&] { return item->watcher_present().has_value(); }, kDeadlineMs));
      EXPECT_FALSE(*item->watcher_present());
      watcher.emplace(behaviour);
    }
    const auto registered_or_lost = [&] {
      if (item->registered() && watcher->accepted_registrations() == 1) return true;
      const int sent = item->own_registrations() + (drops.dropped() ? 0 : 1);
      const int reached = watcher->registrations();  // read before the accepted ones
      if (reached == sent && watcher->accepted_registrations() == 0) waits.end_one();
      return false;
    };
    EXPECT_TRUE(spin_until(registered_or_lost, kDeadlineMs))
        << "registrations asked " << watcher->registrations() << ", the item's own " << item->own_registrations();
    // A registration the library dropped is made up by one of the item's own.
    EXPECT_EQ(item->own_registrations(), c.own_registrations + (drops.dropped() ? 1 : 0));
    EXPECT_EQ(watcher->registrations(), c.own_registrations + 1);
    // The registered item shows its menu, and the menus that come after. The menu's server
    // is put on the bus by the indicator library a main-loop turn of its own after the item's
    // registration can be answered, as a tray host sees it (it reads again on the item's
    // LayoutUpdated), so each read waits until the menu it checks is there.
    EXPECT_TRUE(shows_menu_with("Open")) << reads_seen();
    item->show("tray-item-test", "Test", one_entry_menu("Quit"));
    EXPECT_TRUE(shows_menu_with("Quit")) << reads_seen();
  }
}

TEST_F(TrayItemTest, AWatcherThatGoesAwayIsReportedAndTheNextOneGetsTheItem) {
  auto item = make_item();
  ASSERT_NE(item, nullptr) << "no indicator library";
  // None there at start is no watcher gone.
  ASSERT_TRUE(spin_until([&] { return item->watcher_present().has_value(); }, kDeadlineMs));
  EXPECT_EQ(watchers_gone_, 0);
  {
    FakeWatcher first({.item_path = item_path()});
    ASSERT_TRUE(spin_until([&] { return item->registered() && first.accepted_registrations() == 1; }, kDeadlineMs));
  }
  EXPECT_TRUE(spin_until([&] { return watchers_gone_ == 1 && !item->registered(); }, kDeadlineMs));
  FakeWatcher second({.item_path = item_path()});
  EXPECT_TRUE(spin_until([&] { return item->registered() && second.accepted_registrations() == 1; }, kDeadlineMs));
  EXPECT_EQ(watchers_gone_, 1);
}

}  // namespace
}  // namespace venlox::window
