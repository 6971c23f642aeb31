/*
 * Turns a snapshot of the program's state into a tray icon, title and menu. Tray::create draws two
 * PNG icons into a directory of its own, makes the TrayItem that refers to them by name, and
 * renders the first snapshot. Each later render computes a TrayView, which needs no toolkit, and
 * builds a new menu from it. Menu entries call back into the shell, which must outlive the tray.
 */
#include "tray.hpp"

#include <cairo.h>
#include <fmt/core.h>

#include <cmath>
#include <filesystem>

#include "tray_item.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::window {

namespace {

// The gold mark, with a red disc at the upper right for unread messages.
bool write_icon(const std::string& path, bool unread) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0xFA / 255.0, 0xBF / 255.0, 0x5A / 255.0);
  cairo_set_line_width(cr, 9);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 12, 14);
  cairo_line_to(cr, 32, 52);
  cairo_line_to(cr, 52, 14);
  cairo_stroke(cr);
  if (unread) {
    cairo_set_source_rgb(cr, 0xE5 / 255.0, 0x48 / 255.0, 0x4D / 255.0);
    // The disc spans 35.5 to 60.5 across and 3.5 to 28.5 down, so it stays inside the 64 pixel
    // image while covering the mark's right tip.
    cairo_arc(cr, 48, 16, 12.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Cairo objects that could not be created ignore drawing and keep their error, so this status
  // also reports a surface that failed at the start.
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

GtkWidget* menu_item(GtkWidget* menu, const std::string& label, bool enabled, std::function<void()> on_activate) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(item, enabled);
  if (on_activate) {
    // The signal connection owns this heap copy: the destroy notifier deletes it when the item
    // goes away, so the callback lives as long as its menu entry.
    auto* fn = new std::function<void()>(std::move(on_activate));
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
                          fn, +[](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                          GConnectFlags(0));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

TrayLabels built_in_tray_labels(std::string_view version) {
  return {"Open Venlox", "Mute mic", "Unmute mic", "Mute mic (not in a call)", fmt::format("Version {}", version),
          "Quit Venlox"};
}

std::optional<TrayLabels> tray_labels_from_json(const commands::ordered_json& labels) {
  // The order must match both the array form and the members of TrayLabels, since the texts are
  // handed over by index.
  static constexpr const char* kKeys[] = {"open", "muteMic", "unmuteMic", "muteMicIdle", "version", "quit"};
  std::array<std::string, 6> texts;
  if (labels.is_array()) {
    // A set is taken whole or not at all: five texts, or one that is not a string, give nothing,
    // and the caller uses the built-in labels.
    if (labels.size() != 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
      if (!labels[i].is_string()) return std::nullopt;
      texts[i] = labels[i].get<std::string>();
    }
  } else if (labels.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = labels.find(kKeys[i]);
      if (it == labels.end() || !it->is_string()) return std::nullopt;
      texts[i] = it->get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  return TrayLabels{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]};
}

std::unique_ptr<Tray> Tray::create(WebShell& shell, commands::TrayState& state) {
  const char* runtime = g_get_user_runtime_dir();
  // The process id keeps two running copies from sharing, and later deleting, the same icon
  // directory.
  auto tray = std::unique_ptr<Tray>(new Tray(shell, fmt::format("{}/venlox-tray-{}", runtime, ::getpid())));
  g_mkdir_with_parents(tray->icon_dir_.c_str(), 0700);
  if (!write_icon(tray->icon_dir_ + "/venlox-tray.png", false) ||
      !write_icon(tray->icon_dir_ + "/venlox-tray-unread.png", true)) {
    core::diag_logf("[tray] init failed \u2014 close-to-tray will be disabled: {}", "the tray icon could not be made");
    // Dropping the half-built tray runs its destructor, which removes the directory again.
    return nullptr;
  }
  auto item = TrayItem::create({.id = "main", .icon = "venlox-tray", .description = "Venlox", .icon_dir = tray->icon_dir_},
                               [t = tray.get()] { t->on_host_gone(); });
  if (!item) {
    core::diag_logf("[tray] init failed \u2014 close-to-tray will be disabled: {}", item.error());
    return nullptr;
  }
  tray->item_ = std::move(*item);
  // Must follow the assignment of item_, which render dereferences.
  tray->render(state.snapshot());
  return tray;
}

Tray::Tray(WebShell& shell, std::string icon_dir) : shell_(shell), icon_dir_(std::move(icon_dir)) {}

void Tray::on_host_gone() {
  GtkWindow* window = shell_.main_window();
  // A visible window needs no help. A hidden one could no longer be reached through the tray menu,
  // so it is shown.
  if (window == nullptr || gtk_widget_get_visible(GTK_WIDGET(window))) return;
  core::diag_log("[tray] the tray host went away: the window is shown again");
  shell_.show_main_window();
}

Tray::~Tray() {
  // The item goes first, while the icon files it names still exist. The error code keeps a failed
  // removal from throwing out of the destructor.
  item_.reset();
  std::error_code ec;
  std::filesystem::remove_all(icon_dir_, ec);
}

TrayView tray_view(const commands::TraySnapshot& s, std::string_view version) {
  const bool unread = s.unread > 0;
  const TrayLabels labels = tray_labels_from_json(s.labels).value_or(built_in_tray_labels(version));
  TrayView view;
  view.icon = unread ? "venlox-tray-unread" : "venlox-tray";
  // The snapshot's tooltip counts only while something is unread; with 3 unread and no tooltip the
  // title is "Venlox — 3 unread".
  view.title = !unread ? "Venlox" : s.tooltip.value_or(fmt::format("Venlox \u2014 {} unread", s.unread));
  view.open = labels.open;
  // Outside a call the idle text wins, whatever the muted flag says.
  view.mute = !s.in_call ? labels.mute_mic_idle : (s.muted ? labels.unmute_mic : labels.mute_mic);
  view.mute_enabled = s.in_call;
  view.version = labels.version;
  view.quit = labels.quit;
  return view;
}

void Tray::render(const commands::TraySnapshot& s) {
  const TrayView view = tray_view(s, shell_.app_version());
  // The tray's state, readable by the window checks.
  if (shell_trace_enabled())
    core::diag_logf("[tray] shows icon={} title=\"{}\" mute=\"{}\"", view.icon, view.title, view.mute);

  GtkWidget* menu = gtk_menu_new();
  menu_item(menu, view.open, true, [this] { shell_.show_main_window(); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  // Only asks the page to toggle; the entry's text changes when a later snapshot is rendered.
  menu_item(menu, view.mute, view.mute_enabled, [this] { shell_.emit("tray:requestToggleMute", nullptr); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  menu_item(menu, view.version, false, nullptr);
  menu_item(menu, view.quit, true, [this] { shell_.request_exit(0); });
  gtk_widget_show_all(menu);
  item_->show(view.icon, view.title, GTK_MENU(menu));
}

}  // namespace venlox::window
