// The shell's own operations the page may call ("plugin:<area>|<operation>"), after the
// window permissions allowed them: events, the app's identity, the window, the process,
// opening links, the interface's own file reads and desktop notifications.
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>

#include "page_numbers.hpp"
#include "page_records.hpp"
#include "restart_program.hpp"
#include "web_shell.hpp"
#include "window_icon.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/program_file.hpp"

namespace venlox::window {

namespace {

const std::string kJson = "application/json";
const std::string kText = "text/plain; charset=utf-8";

// A missing key and a value that is not text both give an empty string, so callers cannot tell
// them apart. Looking up a key in JSON that is not an object finds nothing, so a null `options` or
// `value` is fine here too.
std::string text_arg(const ordered_json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key becomes JSON null, so an event emitted without a payload carries null.
ordered_json json_arg(const ordered_json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() ? *it : ordered_json(nullptr);
}

// Sends and forgets: with no reply callback, a missing notification service goes unnoticed, and
// without a session bus nothing is sent. The two null array arguments stand for no actions and no
// hints, and the expiry of -1 leaves the duration to the notification server.
void notify(const std::string& title, const std::string& body) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Venlox", 0u, "", title.c_str(), body.c_str(), nullptr,
                                       nullptr, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

// Tries the operation names in turn; each branch answers once and returns, with 200 and JSON
// through `ok` or 400 and plain text through `fail`. Both lambdas hold references to the
// parameters, so they must not outlive this call; window operations, which are handed to the main
// thread, get `answer` itself instead.
void WebShell::run_shell_operation(const std::string& operation, const ordered_json& args, const Answer& answer) {
  const auto ok = [&](const ordered_json& v) { answer(200, kJson, v.dump()); };
  const auto fail = [&](const std::string& why) { answer(400, kText, why); };

  if (operation == "event|listen") {
    const auto handler = page_integer<std::int64_t>(args, "handler");
    if (!handler) return fail(handler.error());
    Listener listener{text_arg(args, "event"), *handler};
    std::int64_t id = 0;
    {
      // Taking the number and storing the listener under one lock keeps two simultaneous calls
      // from getting the same id. The lock ends with this block, before the answer goes out.
      std::lock_guard lock(listeners_lock_);
      id = next_listener_++;
      listeners_[id] = std::move(listener);
    }
    return ok(id);
  }
  if (operation == "event|unlisten") {
    const auto id = page_integer<std::int64_t>(args, "eventId");
    if (!id) return fail(id.error());
    std::lock_guard lock(listeners_lock_);
    // Erasing an unknown id does nothing, so a repeated unlisten still answers null.
    listeners_.erase(*id);
    return ok(nullptr);
  }
  if (operation == "event|emit") {
    emit(text_arg(args, "event"), json_arg(args, "payload"));
    return ok(nullptr);
  }
  if (operation == "app|version") return ok(context_.package.version_text);
  if (operation == "app|name") return ok(context_.package.product_name);
  if (operation == "app|identifier") return ok(context_.package.identifier);
  if (operation == "process|exit") {
    const auto code = page_integer<int>(args, "code");
    if (!code) return fail(code.error());
    request_exit(*code);
    return ok(nullptr);
  }
  if (operation == "process|restart") {
    if (const auto program = program_to_restart(std::getenv("APPIMAGE"), core::running_executable())) {
      // The new process gets the program path as its sole argument, none of this one's. The null
      // working directory and environment in the call below mean that it inherits both.
      const gchar* argv[] = {program->c_str(), nullptr};
      g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
    }
    request_exit(0);
    return ok(nullptr);
  }
  if (operation == "opener|open") {
    const std::string target = text_arg(args, "path");
    // The page may open web and mail links; a local file only when it was granted, so a
    // page cannot launch whatever program or desktop entry lies on disk.
    gchar* scheme = g_uri_parse_scheme(target.c_str());
    gchar* lower = scheme ? g_ascii_strdown(scheme, -1) : nullptr;
    const std::string scheme_text = lower ? lower : "";
    g_free(lower);
    g_free(scheme);
    std::string uri = target;
    if (scheme_text.empty() || scheme_text == "file") {
      gchar* local = scheme_text.empty() ? g_strdup(target.c_str()) : g_filename_from_uri(target.c_str(), nullptr, nullptr);
      // The path takes its own copy, so `local` can be freed at once. A file address that cannot
      // be converted leaves the path empty, which the next check refuses.
      const std::filesystem::path path = local ? local : "";
      g_free(local);
      // A relative path is refused because its meaning would depend on the working directory of
      // this process.
      if (path.empty() || !path.is_absolute() || !file_access_.check(path, operation))
        return fail("forbidden path: " + target);
      gchar* file_uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      uri = file_uri ? file_uri : "";
      g_free(file_uri);
    } else if (scheme_text != "http" && scheme_text != "https" && scheme_text != "mailto") {
      return fail("cannot open " + target + ": only web and mail links open from the page");
    }
    if (!open_with_desktop(uri)) return fail("cannot open " + target);
    return ok(nullptr);
  }
  if (operation == "fs|read_file" || operation == "fs|stat") {
    const std::filesystem::path path = text_arg(args, "path");
    // One check covers both operations and comes before either looks at the file; `operation` is
    // passed along with the path.
    if (!file_access_.check(path, operation)) return fail("forbidden path: " + path.string());
    std::error_code ec;
    if (operation == "fs|stat") {
      // Follows symbolic links, so a link to a regular file is reported as a file with its
      // target's size.
      const auto status = std::filesystem::status(path, ec);
      if (ec) return fail(ec.message());
      ordered_json out = ordered_json::object();
      // Directories, devices and the like report 0, since a byte size is asked for regular files
      // alone.
      out["size"] = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
      out["isFile"] = std::filesystem::is_regular_file(status);
      out["isDirectory"] = std::filesystem::is_directory(status);
      return ok(out);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    // Stream buffer iterators copy every byte, whitespace and zeros included, where formatted
    // reading would skip some. The whole file is held in memory before it is answered.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return answer(200, "application/octet-stream", std::move(bytes));
  }
  // The page's permission questions get fixed answers; the user is not asked.
  if (operation == "notification|is_permission_granted") return ok(true);
  if (operation == "notification|request_permission") return ok("granted");
  if (operation == "notification|notify") {
    // Without options this is null, and the notification goes out with an empty title and body.
    const ordered_json options = json_arg(args, "options");
    notify(text_arg(options, "title"), text_arg(options, "body"));
    return ok(nullptr);
  }
  // Cuts off the seven characters of "window|", so "window|show" arrives as "show".
  if (operation.starts_with("window|")) return run_window_operation(operation.substr(7), args, answer);
  fail(operation + " is not available in this shell");
}

namespace {

// A monitor in physical pixels with its scale factor, as the page's window facade expects.
ordered_json monitor_json(GdkMonitor* monitor) {
  // GDK gives geometry in logical pixels, so position and size are both multiplied: a 1920 × 1080
  // monitor at x = 1920 with scale 2 becomes 3840 × 2160 at x = 3840.
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return api::to_wire_json(MonitorPlace{.position = {.x = r.x * scale, .y = r.y * scale},
                                        .size = {.width = r.width * scale, .height = r.height * scale},
                                        .scale_factor = scale});
}

// The window edge a resize drag starts from, by the direction's name.
GdkWindowEdge resize_edge(std::string_view direction) {
  if (direction == "North") return GDK_WINDOW_EDGE_NORTH;
  if (direction == "South") return GDK_WINDOW_EDGE_SOUTH;
  if (direction == "East") return GDK_WINDOW_EDGE_EAST;
  if (direction == "West") return GDK_WINDOW_EDGE_WEST;
  if (direction == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (direction == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (direction == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
  // Also the answer for an unknown or empty direction, not just for "SouthEast".
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

void WebShell::run_window_operation(const std::string& op, const ordered_json& args, const Answer& answer) {
  // GTK may be used from the main thread only. The task can run after this method has returned, so
  // it copies the operation, arguments and answer instead of referring to them. The window is
  // looked up inside the task for the same reason: it may be gone by then.
  on_main_thread([this, op, args, answer] {
    const auto ok = [&](const ordered_json& v) { answer(200, kJson, v.dump()); };
    GtkWindow* w = window_;
    if (w == nullptr) return answer(400, kText, "window not found");
    const ordered_json value = json_arg(args, "value");
    // Both numbers, or why not.
    const auto logical = [&](const char* a, const char* b) -> std::expected<std::pair<int, int>, std::string> {
      // Accepts both {"Logical": {"width": 800, "height": 600}} and the bare inner object. The
      // first number that fails decides the error text.
      const ordered_json& v = value.is_object() && value.contains("Logical") ? value["Logical"] : value;
      const auto first = page_integer<int>(v, a);
      if (!first) return std::unexpected(first.error());
      const auto second = page_integer<int>(v, b);
      if (!second) return std::unexpected(second.error());
      return std::pair{*first, *second};
    };
    // Branches that act without returning fall through to the null answer at the end; queries and
    // failures return their own, so that nothing is answered twice.
    if (op == "minimize") gtk_window_iconify(w);
    else if (op == "unminimize") gtk_window_deiconify(w);
    else if (op == "maximize") gtk_window_maximize(w);
    else if (op == "unmaximize") gtk_window_unmaximize(w);
    else if (op == "toggle_maximize") gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    else if (op == "close") gtk_window_close(w);
    else if (op == "show") gtk_widget_show(GTK_WIDGET(w));
    else if (op == "hide") gtk_widget_hide(GTK_WIDGET(w));
    else if (op == "set_focus") gtk_window_present(w);
    else if (op == "set_size") {
      const auto size = logical("width", "height");
      if (!size) return answer(400, kText, "set_size: " + size.error());
      // GTK rejects sizes below 1, so they are refused here with a message the page can read.
      if (size->first < 1 || size->second < 1) return answer(400, kText, "set_size: a window is at least 1 × 1");
      gtk_window_resize(w, size->first, size->second);
    } else if (op == "set_position") {
      const auto position = logical("x", "y");
      if (!position) return answer(400, kText, "set_position: " + position.error());
      // A request to the window manager, which may place the window elsewhere; the null answer
      // does not confirm the position.
      gtk_window_move(w, position->first, position->second);
    } else if (op == "start_dragging" || op == "start_resize_dragging") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      // Both drag calls need the pointer's position in root window coordinates. The request brings
      // no mouse event to take it from, so the device is asked, button 1 is assumed and the time
      // is GDK_CURRENT_TIME.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (op == "start_dragging") gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      else gtk_window_begin_resize_drag(w, resize_edge(value.is_string() ? value.get<std::string>() : ""), 1, x, y, GDK_CURRENT_TIME);
    } else if (op == "inner_size" || op == "outer_size") {
      // Physical pixels, like the monitors; the page divides by the scale factor.
      int width = 0, height = 0;
      // Inner and outer size get the same answer, without the window manager's frame. GTK counts
      // logical pixels, so 800 × 600 at scale 2 is answered as 1600 × 1200, whereas set_size takes
      // logical numbers.
      gtk_window_get_size(w, &width, &height);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      return ok(api::to_wire_json(PhysicalSize{.width = width * scale, .height = height * scale}));
    } else if (op == "outer_position" || op == "inner_position") {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      return ok(api::to_wire_json(PhysicalPosition{.x = x * scale, .y = y * scale}));
    } else if (op == "scale_factor") {
      return ok(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    } else if (op == "is_visible") {
      return ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
    } else if (op == "available_monitors") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      ordered_json monitors = ordered_json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return ok(monitors);
    } else if (op == "set_icon") {
      // The path serves the trace line alone; the image is decoded from the "png" text.
      const std::string path = text_arg(value, "path");
      GdkPixbuf* icon = decode_window_icon(text_arg(value, "png"));
      if (icon == nullptr) return answer(400, kText, "set_icon: the icon is not a PNG image");
      gtk_window_set_icon(w, icon);
      if (shell_trace_enabled())
        core::diag_logf("[window] icon {} {}x{}", path, gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
      // The window holds its own reference to the icon, so ours is released; without this each
      // set_icon would leak an image.
      g_object_unref(icon);
    } else if (op == "current_monitor") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
      // A window that is not yet realized has no GdkWindow, and the page then gets null for its
      // monitor.
      GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
      if (monitor == nullptr) return ok(nullptr);
      return ok(monitor_json(monitor));
    }
    // Anything else granted (badge counts and the like) has no effect on this desktop.
    ok(nullptr);
  });
}

}  // namespace venlox::window
