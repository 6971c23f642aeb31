/*
 * Puts an indicator in the session's tray and sends its registration again until the watcher takes
 * it. create() loads the library, makes the indicator and then watches the watcher's bus name;
 * from there GLib callbacks drive the rest. A watcher that appears, or a lost connection while one
 * is present, starts a wait, and a wait that runs out sends a registration and starts a longer
 * one. A success from either side sets registered_ and ends the wait. The callbacks share the
 * item's fields without a lock and hold it as a raw pointer, so they must run on one thread and be
 * detached before the item dies.
 */
#include "tray_item.hpp"

#include <dlfcn.h>

#include <algorithm>

#include "venlox/core/diag.hpp"

namespace venlox::window {

// The library stays loaded once opened: the types it registers with GObject outlive any
// item, and a second item after an unload would meet their names gone.
struct TrayItem::Library {
  // The signatures below are written by hand and must match the library's C functions, since dlsym
  // checks no types.
  void* handle = nullptr;
  void* (*new_indicator)(const char*, const char*, int) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_icon_theme_path)(void*, const char*) = nullptr;
  void (*set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*set_title)(void*, const char*) = nullptr;
};

// One registration the item sent itself, with what tells whether its answer still matters.
struct TrayItem::OwnRegistration {
  // Not owned, and dangling once the item is destroyed: read it after the cancellable has been
  // checked.
  TrayItem* item;
  // A reference of its own, so the flag can still be read when the item has gone.
  GCancellable* cancellable;
};

namespace {

constexpr int kStatusActive = 1;
constexpr int kCategoryApplicationStatus = 0;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Fn is deduced from the field passed as `out`, so the symbol is cast to whatever type that field
// declares.
template <class Fn>
bool load(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

std::expected<std::unique_ptr<TrayItem>, std::string> TrayItem::create(TrayItemSettings settings,
                                                                       std::function<void()> watcher_gone) {
  auto library = std::make_unique<Library>();
  // The first name that opens is used; if it then lacks a function, create() fails without trying
  // the other.
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    library->handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library->handle != nullptr) break;
  }
  if (library->handle == nullptr) {
    return std::unexpected("no appindicator library");
  }
  const bool loaded = load(library->handle, "app_indicator_new", library->new_indicator) &&
                      load(library->handle, "app_indicator_set_status", library->set_status) &&
                      load(library->handle, "app_indicator_set_menu", library->set_menu) &&
                      load(library->handle, "app_indicator_set_icon_theme_path", library->set_icon_theme_path) &&
                      load(library->handle, "app_indicator_set_icon_full", library->set_icon_full) &&
                      load(library->handle, "app_indicator_set_title", library->set_title);
  if (!loaded) {
    return std::unexpected("the appindicator library lacks a function");
  }
  // The constructor is private, so make_unique cannot reach it. The settings are moved here, and
  // later steps read them from the item.
  auto item = std::unique_ptr<TrayItem>(new TrayItem(std::move(settings), std::move(library), std::move(watcher_gone)));
  item->indicator_ = item->library_->new_indicator(item->settings_.id.c_str(), item->settings_.icon.c_str(),
                                                   kCategoryApplicationStatus);
  if (item->indicator_ == nullptr) {
    return std::unexpected("no indicator");
  }
  // The raw pointer stays right after the return: moving the unique_ptr does not move the item.
  g_signal_connect(item->indicator_, "connection-changed", G_CALLBACK(&TrayItem::on_connection_changed), item.get());
  item->library_->set_icon_theme_path(item->indicator_, item->settings_.icon_dir.c_str());
  item->library_->set_status(item->indicator_, kStatusActive);
  // The watch starts after the item, so that the first report already finds it.
  item->watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  &TrayItem::on_watcher_appeared, &TrayItem::on_watcher_vanished, item.get(), nullptr);
  return item;
}

TrayItem::TrayItem(TrayItemSettings settings, std::unique_ptr<Library> library, std::function<void()> watcher_gone)
    : settings_(std::move(settings)), library_(std::move(library)), watcher_gone_(std::move(watcher_gone)) {}

// Also runs on an item whose indicator could not be made, hence the checks for null and zero.
// Cancelling does not run the answer's callback here; it comes later from the main loop and finds
// the flag set.
TrayItem::~TrayItem() {
  stop_waiting();
  if (registering_ != nullptr) g_cancellable_cancel(registering_);
  g_clear_object(&registering_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (indicator_ != nullptr) {
    // Disconnected before the reference is dropped, as the indicator may outlive this item if
    // something else holds it.
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) g_object_unref(menu_);
}

void TrayItem::apply_look() {
  library_->set_icon_full(indicator_, icon_.c_str(), settings_.description.c_str());
  library_->set_title(indicator_, title_.c_str());
  library_->set_menu(indicator_, menu_);
}

void TrayItem::show(const std::string& icon, const std::string& title, GtkMenu* menu) {
  icon_ = icon;
  title_ = title;
  // The new menu is taken before the old one is let go: showing the same menu twice would
  // otherwise drop what may be its last reference. The menu must not be null.
  g_object_ref_sink(menu);
  if (menu_ != nullptr) g_object_unref(menu_);
  menu_ = menu;
  apply_look();
}

// Replaces a running wait, so at most one is pending. A handle of 0 means no wait, so `start_wait`
// must answer something else.
void TrayItem::wait_for_registration(int wait_ms) {
  stop_waiting();
  wait_ms_ = wait_ms;
  wait_source_ = settings_.start_wait ? settings_.start_wait(wait_ms, &TrayItem::on_wait_over, this)
                                      : g_timeout_add(static_cast<guint>(wait_ms), &TrayItem::on_wait_over, this);
}

void TrayItem::stop_waiting() {
  if (wait_source_ != 0) {
    // `start_wait` and `cancel_wait` must be set together, or a handle would go to a timer that
    // did not make it.
    if (settings_.cancel_wait) settings_.cancel_wait(wait_source_);
    else g_source_remove(wait_source_);
  }
  wait_source_ = 0;
}

void TrayItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto& item = *static_cast<TrayItem*>(self);
  item.watcher_present_ = true;
  if (!item.registered()) item.wait_for_registration(item.settings_.first_wait_ms);
}

void TrayItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto& item = *static_cast<TrayItem*>(self);
  // GLib also reports "vanished" at the start when nobody owns the name; the value is still unset
  // then, so `watcher_gone_` does not run.
  const bool was_there = item.watcher_present_.value_or(false);
  item.watcher_present_ = false;
  item.registered_ = false;  // a new watcher knows nothing of the last one's items
  item.stop_waiting();
  if (was_there && item.watcher_gone_) item.watcher_gone_();
}

void TrayItem::on_connection_changed(GObject*, gboolean connected, gpointer self) {
  auto& item = *static_cast<TrayItem*>(self);
  // The library registers again after each change of menu: only the first success counts.
  const bool newly = connected && !item.registered_;
  item.registered_ = connected;
  if (connected) {
    item.stop_waiting();
    if (newly && item.own_registrations_ > 0) core::diag_log("[tray] the tray item is registered");
  } else if (item.watcher_present_.value_or(false)) {
    item.wait_for_registration(item.settings_.first_wait_ms);
  }
}

gboolean TrayItem::on_wait_over(gpointer self) {
  auto& item = *static_cast<TrayItem*>(self);
  // This source ends with the return below; a handle left here would make a later stop_waiting()
  // remove a source that no longer exists.
  item.wait_source_ = 0;
  if (!item.watcher_present_.value_or(false) || item.registered()) return G_SOURCE_REMOVE;
  core::diag_logf("[tray] the tray's watcher took no registration of the item within {} ms: the item registers itself",
                  item.wait_ms_);
  item.register_item();
  // Started whether or not a call went out, so a refusal, a silent watcher or an unknown path all
  // lead to another attempt. With the defaults the waits are 3, 6, 12, 24, 48 and then 60 seconds,
  // as 96 is cut to the longest.
  item.wait_for_registration(std::min(item.wait_ms_ * 2, item.settings_.longest_wait_ms));
  return G_SOURCE_REMOVE;
}

// The library's object is on the bus at the path of its menu's parent, whether or not the
// library got to register it: the path is read back from the library rather than rebuilt.
void TrayItem::register_item() {
  GObject* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  gchar* menu_path = nullptr;
  if (server != nullptr) g_object_get(server, "dbus-object", &menu_path, nullptr);
  g_clear_object(&server);
  const std::string item_path = menu_path == nullptr ? "" : std::string(menu_path);
  g_free(menu_path);
  const std::string suffix = "/Menu";
  // A missing server or path gives an empty string, which fails this test too. "/a/b/Menu" passes
  // and is sent as "/a/b".
  if (!item_path.ends_with(suffix)) {
    core::diag_log("[tray] the tray item's bus path is not known: it cannot register itself");
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // The older call's answer then returns early instead of clearing the `registering_` that belongs
  // to the newer call.
  if (registering_ != nullptr) g_cancellable_cancel(registering_);
  g_clear_object(&registering_);
  registering_ = g_cancellable_new();
  // Counts calls sent, not accepted.
  ++own_registrations_;
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item_path.substr(0, item_path.size() - suffix.size()).c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, registering_,
                         &TrayItem::on_registration_answered,
                         new OwnRegistration{this, G_CANCELLABLE(g_object_ref(registering_))});
  g_object_unref(bus);
}

void TrayItem::on_registration_answered(GObject* bus, GAsyncResult* result, gpointer data) {
  // Frees the record on each way out; its cancellable is released by hand below.
  std::unique_ptr<OwnRegistration> call(static_cast<OwnRegistration*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  // Cancelled: the item is gone, or a newer call took this one's place (even when its
  // answer had come already).
  const bool cancelled = g_cancellable_is_cancelled(call->cancellable);
  g_object_unref(call->cancellable);
  if (cancelled) {
    g_clear_error(&error);
    return;
  }
  TrayItem& item = *call->item;
  g_clear_object(&item.registering_);
  if (error != nullptr) {
    // No retry from here: the wait started after the call is still running and brings the next
    // attempt.
    core::diag_logf("[tray] the tray's watcher refused the item's own registration: {}", error->message);
    g_error_free(error);
    return;
  }
  // The library's own registration may have succeeded while this call ran; it is then not logged
  // twice.
  if (!item.registered_) core::diag_log("[tray] the tray item is registered");
  item.registered_ = true;
  item.stop_waiting();
}

}  // namespace venlox::window
