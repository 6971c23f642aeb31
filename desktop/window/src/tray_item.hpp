#pragma once
// The tray's item on the session bus: the indicator object of libayatana-appindicator (or
// libappindicator), loaded at run time, kept registered with the session's StatusNotifier
// watcher, the panel's tray.
//
// The library registers the item once, when it sees the watcher's name owned. That one
// registration can be lost: when the watcher is already there at start, the library may hear
// of its owner before its own bus connection is ready and then never sends the call; a slow
// or busy watcher may refuse it or never answer. The panel then never shows the item and
// nothing in the library tries again. So when the watcher has taken no registration a while
// after it is there, the item registers itself (the library's object, at the path it put
// the item on), with a growing pause between the attempts, until the watcher takes one.
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace venlox::window {

struct TrayItemSettings {
  std::string id;           // the item's name on the bus and to the panel
  std::string icon;         // the icon it first shows
  std::string description;  // what the icon is, for screen readers
  std::string icon_dir;     // where the named icons are
  // The first wait for a registration, doubled after each attempt up to the longest.
  int first_wait_ms = 3000;
  int longest_wait_ms = 60'000;
  // How a wait is timed: `start_wait` calls `over(data)` once `ms` have passed and answers a
  // handle that `cancel_wait` takes back. Left empty, GLib's main-loop timeouts; a test ends
  // each wait itself, when its watcher has dealt with every registration sent.
  std::function<guint(int ms, GSourceFunc over, gpointer data)> start_wait;
  std::function<void(guint)> cancel_wait;
};

class TrayItem {
 public:
  // The reason instead when no indicator library loads or it makes no item. `watcher_gone`
  // runs when a watcher that was there goes away.
  static std::expected<std::unique_ptr<TrayItem>, std::string> create(TrayItemSettings settings,
                                                                     std::function<void()> watcher_gone);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Shows the named icon (in the icon folder), the title and the menu. Main thread.
  void show(const std::string& icon, const std::string& title, GtkMenu* menu);
  // Whether the watcher took a registration of the item, the library's or our own. (The
  // library's "connected" property only says it has a handle on a watcher, refused or not.)
  bool registered() const { return registered_; }
  // Whether the session's watcher is there, once the bus has told.
  std::optional<bool> watcher_present() const { return watcher_present_; }
  // How many registrations the item sent itself, after the library's was lost.
  int own_registrations() const { return own_registrations_; }

 private:
  struct Library;
  struct OwnRegistration;
  TrayItem(TrayItemSettings settings, std::unique_ptr<Library> library, std::function<void()> watcher_gone);
  void apply_look();
  void register_item();
  void wait_for_registration(int wait_ms);
  void stop_waiting();
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_connection_changed(GObject*, gboolean connected, gpointer self);
  static gboolean on_wait_over(gpointer self);
  static void on_registration_answered(GObject* bus, GAsyncResult* result, gpointer call);

  TrayItemSettings settings_;
  std::unique_ptr<Library> library_;
  std::function<void()> watcher_gone_;
  void* indicator_ = nullptr;
  std::string icon_, title_;
  GtkMenu* menu_ = nullptr;
  guint watch_ = 0;
  std::optional<bool> watcher_present_;
  guint wait_source_ = 0;
  int wait_ms_ = 0;
  int own_registrations_ = 0;
  bool registered_ = false;
  GCancellable* registering_ = nullptr;  // our own call to the watcher, while it runs
};

}  // namespace venlox::window
