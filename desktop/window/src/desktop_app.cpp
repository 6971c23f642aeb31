#include "venlox/window/desktop_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <future>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "venlox/desktop/app_config.hpp"
#include "venlox/desktop/clipboard_x11.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/desktop/single_instance.hpp"
#include "venlox/desktop/startup.hpp"
#include "tray.hpp"
#include "tray_host.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/startup.hpp"
#include "venlox/commands/join_links.hpp"
#include "venlox/commands/managed_slots.hpp"
#include "venlox/engine/realtime/subscription.hpp"
#include "venlox/engine/peer/peer_engine.hpp"
#include "venlox/engine/camera/camera_commands.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/upkeep.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/host/host.hpp"
#include "venlox/ui/embedded_asset_table.hpp"
#include "venlox/engine/stores/message_store/retention.hpp"
#include "page_records.hpp"
#include "web_shell.hpp"
#include "window_geometry.hpp"
#include "webview_context_menu.hpp"

namespace venlox::window {

namespace {

namespace fs = std::filesystem;
using commands::PendingJoinLink;
using commands::TrayState;

// How long the exit waits for media answers still being sent.
constexpr auto kMediaServerStopWait = std::chrono::seconds(2);
// How long the exit waits for the capture to stop, for the rooms to be closed and for the
// voice call to hang up: the others see the departure at once instead of when the room server
// times the connection out, and a server that does not answer does not hold the exit up for
// longer. The voice room gets three seconds; nothing of the exit can stop it.
constexpr auto kCaptureStopWait = std::chrono::seconds(3);
constexpr auto kRoomCloseWait = std::chrono::seconds(2);
constexpr auto kVoiceEndWait = std::chrono::seconds(3);

// Everything the running program holds; lives until the process ends.
struct App {
  ui::ApplicationContext context;
  WebShell web;
  host::Host host;  // the runtime, the shell and the shared state, as every run starts them
  core::Runtime& runtime;
  commands::Shell& shell;
  std::unique_ptr<Tray> tray;
  bool tray_asked = false;  // main thread: make_tray has run (from the page's load or the latest time)
  std::unique_ptr<desktop::InstanceGuard> guard;
  // Later launches' arguments and the thread that takes them in; closed and joined at exit.
  std::shared_ptr<desktop::LaunchChannel> launches;
  std::thread link_intake;
  std::vector<std::string> args;
  // Files dragged onto the window: the page sees the drag but never the files' paths, so
  // the shell tells it ("window:drag-drop") once the drop's paths are known.
  bool dragging = false;
  bool drop_pending = false;
  std::vector<std::string> dropped;
  // Where the window's size and place are kept, and the pending write of a change to them.
  fs::path geometry_file;
  guint geometry_save = 0;

  explicit App(ui::ApplicationContext ctx)
      : context(std::move(ctx)), web(context), host(web), runtime(host.runtime()), shell(host.shell()) {
    web.attach(shell);
  }
  std::shared_ptr<core::AppState> state() { return host.state(); }
};

// Drives an operation on the runtime from the main thread and waits for it.
void block_on(App& app, std::function<boost::asio::awaitable<void>()> operation) {
  std::promise<void> done;
  boost::asio::co_spawn(app.runtime.executor(), std::move(operation), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

// The first join link among the arguments goes to PendingJoinLink, raises the window and
// tells the interface.
void take_link_from_args(App& app, const std::vector<std::string>& args) {
  auto pending = app.shell.managed().get<PendingJoinLink>();
  if (!pending) return;
  auto link = commands::first_join_link(args);
  if (!link) return;
  pending->store(std::move(*link));
  app.web.show_main_window();
  app.web.emit("join-link:received", nullptr);
}

void join_link_intake_loop(App& app, std::shared_ptr<desktop::LaunchChannel> launches) {
  while (auto args = launches->receive()) {
    app.web.show_main_window();
    take_link_from_args(app, *args);
  }
}

// Retention runs when the window gains the focus; reclaiming freed pages follows later.
boost::asio::awaitable<void> retention_sweep(std::shared_ptr<core::AppState> state) {
  bool deleted = false;
  {
    auto guard = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return;
    auto removed = engine::message_store::apply_message_retention(*state->db()->connection);
    deleted = removed && *removed > 0;
  }
  if (deleted) core::db::spawn_free_page_reclaim(state->executor(), state->db());
}

// The size and place the window has now, unless it fills the screen (a maximised or full
// window keeps the size it had before).
std::optional<KeptGeometry> current_geometry(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return std::nullopt;
  const GdkWindowState state = gdk_window_get_state(gdk_window);
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) != 0)
    return std::nullopt;
  KeptGeometry geometry;
  gtk_window_get_size(window, &geometry.width, &geometry.height);
  gtk_window_get_position(window, &geometry.x, &geometry.y);
  return geometry;
}

void keep_current_geometry(App& app) {
  if (app.geometry_file.empty() || app.web.main_window() == nullptr) return;
  if (auto geometry = current_geometry(app.web.main_window())) keep_geometry(app.geometry_file, *geometry);
}

// The tray icon comes after the page's start: it is made once the page has loaded (its first
// screen is being drawn), or a few seconds after the window opened if the page never finishes,
// and shows the tray state as it is by then. Made earlier, its start (the indicator library,
// its menu, the bus) competed for the processor with the web view's processes, which are
// still starting while the main loop first has nothing to do.
constexpr guint kTrayAtTheLatestSeconds = 5;

gboolean make_tray(gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.tray_asked) return G_SOURCE_REMOVE;
  app.tray_asked = true;
  auto tray_state = app.shell.managed().get<TrayState>();
  app.tray = Tray::create(app.web, *tray_state);
  if (app.tray) {
    tray_state->set_listener([&app](const commands::TraySnapshot& s) {
      on_main_thread([&app, s] { app.tray->render(s); });
    });
  }
  trace_start_stage("tray-made");
  return G_SOURCE_REMOVE;
}

// Closing hides the window only into a tray that is really shown: the indicator library
// loaded and a StatusNotifier host answers now. Otherwise the close quits, so a closed
// window never leaves an invisible process behind.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // A close that comes before the tray's time (the page still starting) makes the tray now,
  // so that it is decided as any later close is.
  if (!app.tray_asked) make_tray(&app);
  auto tray_state = app.shell.managed().get<TrayState>();
  if (tray_state && tray_state->snapshot().close_to_tray && app.tray) {
    if (status_notifier_host_present_on_session_bus()) {
      gtk_widget_hide(widget);
      core::diag_log("[window] hidden to the tray");
      // The other members see this user as away while the window sits in the tray.
      if (auto state = app.state()) state->spawn([state] { return engine::realtime::realtime_set_hidden(state, true); });
      return TRUE;
    }
    core::diag_log("[window] no tray host answers: closing quits");
  }
  // A real close: the size is kept as it is now, and the share's and the cameras' helpers
  // end before the process does.
  if (app.geometry_save != 0) {
    g_source_remove(app.geometry_save);
    app.geometry_save = 0;
  }
  keep_current_geometry(app);
  if (auto state = app.state()) {
    block_on(app, [state] { return engine::screenshare::screen_share_stop(state, std::nullopt); });
    block_on(app, [state] { return engine::camera::camera_stop(state, std::nullopt); });
    block_on(app, [state] { return engine::camera::camera_preview_stop(state); });
    core::diag_log("[window] capture stopped before closing");
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // Kept half a second after the last change of a resize or move, not at every step of it.
  if (app.geometry_save != 0) g_source_remove(app.geometry_save);
  app.geometry_save = g_timeout_add(500, +[](gpointer data) -> gboolean {
    auto& app = *static_cast<App*>(data);
    app.geometry_save = 0;
    keep_current_geometry(app);
    return G_SOURCE_REMOVE;
  }, &app);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (auto state = app.state()) {
    state->spawn([state] { return engine::realtime::realtime_set_hidden(state, false); });
    block_on(app, [state] { return retention_sweep(state); });
  }
  return FALSE;
}

void emit_drag(App& app, const char* type) {
  app.web.emit("window:drag-drop", api::to_wire_json(DragDrop{.type = type}));
}

void emit_drop(App& app) {
  app.web.emit("window:drag-drop", api::to_wire_json(DragDrop{.type = "drop", .paths = app.dropped}));
  app.drop_pending = false;
  app.dropped.clear();
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
  auto& app = *static_cast<App*>(self);
  if (!app.dragging) {
    app.dragging = true;
    app.drop_pending = false;
    app.dropped.clear();
    emit_drag(app, "enter");
  }
  return FALSE;  // the web view goes on handling the drag
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto& app = *static_cast<App*>(self);
  app.dragging = false;
  emit_drag(app, "leave");
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
  auto& app = *static_cast<App*>(self);
  app.dragging = false;
  app.drop_pending = true;
  // The web view may have asked for the data while the files were over it.
  if (!app.dropped.empty()) emit_drop(app);
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
  auto& app = *static_cast<App*>(self);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<fs::path> paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (auto scope = app.shell.managed().get<desktop::PathScope>()) scope->grant_paths(paths);
  app.dropped.clear();
  for (const auto& p : paths) {
    std::error_code ec;
    app.web.allow_file_access(p, fs::is_directory(p, ec));
    app.dropped.push_back(text::utf8_lossy(std::string_view(p.native())));
  }
  if (app.drop_pending) emit_drop(app);
}

void wipe_media_cache(App& app) {
  auto state = app.state();
  if (!state) return;
  core::clear_media_cache(state->process().startup(), std::nullopt);
}

// The host's start: the configuration, the chosen server, the media cache, the diagnostics
// log, the shared state, the overlay and the loopback media server. None of it needs the
// display, so it runs on its own thread beside the toolkit's start and the window's; the
// main loop, which the web view's processes wait on to start the page, is then entered sooner.
std::expected<void, std::string> start_host(App& app) {
  auto config = desktop::load_app_config();
  if (!config) return std::unexpected(core::core_error_to_string(config.error()));
  const auto server = desktop::load_active_server(app.host.process(), app.host.paths());

  const char* data_home = g_get_user_data_dir();
  const fs::path cache_base = server ? app.host.paths().server_data_dir() : fs::path(data_home) / app.context.package.identifier;
  (void)core::create_private_dir(cache_base / "media-cache");
  core::set_media_cache_dir(app.host.process().startup(), cache_base / "media-cache");

  trace_start_stage("config-read");
  app.host.start(std::move(*config), server);
  trace_start_stage("host-started");
  // Read before the log was open, so only standard error heard of it so far.
  if (auto damaged = core::damaged_server_file(app.host.process().server()))
    core::diag_logf("[server] server.json could not be used ({}); kept as {}", damaged->problem, damaged->kept_as);
  return {};
}

// The rest of the setup, on the main thread once the host has started and the window is open.
void finish_setup(App& app) {
  take_link_from_args(app, app.args);
  if (app.guard) {
    if (auto launches = app.guard->take_receiver()) {
      app.launches = launches;
      app.link_intake = std::thread([&app, launches] { join_link_intake_loop(app, launches); });
    }
  }
  auto tray_state = app.shell.managed().get<TrayState>();
  tray_state->update([](commands::TraySnapshot& s) { s.close_to_tray = true; });
  app.web.when_first_page_loaded([&app] { g_idle_add_full(G_PRIORITY_LOW, make_tray, &app, nullptr); });
  g_timeout_add_seconds(kTrayAtTheLatestSeconds, make_tray, &app);
  core::install_auto_lock_notifier(app.host.process().startup(), std::make_shared<const std::function<void()>>([&app] { app.web.emit("auto-lock", nullptr); }));
  engine::peer::install_status_notifier(
      *engine::peer::ensure_peer_engine(app.host.process()),
      [&app](const engine::peer::RelayServingStatus& status) -> std::expected<void, std::string> {
        app.web.emit("relay-serving-status", engine::peer::relay_serving_status_json(status));
        return {};
      });

  if (WebKitWebView* main_view = app.web.main_web_view()) configure_main_webview(main_view, desktop::use_x11_clipboard());
}

// What a start without a screen to draw on says: which display it tried, and how to run it.
std::string no_display_text(const char* x11, const char* wayland) {
  const auto set = [](const char* v) { return v != nullptr && *v != '\0'; };
  std::string what;
  if (!set(x11) && !set(wayland)) what = "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)";
  else if (set(wayland) && set(x11)) what = fmt::format("neither the Wayland display \"{}\" nor the X display \"{}\" can be opened", wayland, x11);
  else if (set(wayland)) what = fmt::format("the Wayland display \"{}\" cannot be opened", wayland);
  else what = fmt::format("the X display \"{}\" cannot be opened", x11);
  return fmt::format(
      "venlox: cannot open the window: {}.\n"
      "Start Venlox from a desktop session, or on a virtual screen: xvfb-run -a venlox\n"
      "(venlox-invoke runs the program's commands without a window).\n",
      what);
}

std::vector<std::string> arguments_after_program(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(text::utf8_lossy(std::string_view(argv[i])));
  return args;
}

}  // namespace

void run(int argc, char** argv) {
  trace_start_stage("entered");
  auto instance = desktop::acquire_single_instance(argc, argv);
  if (std::holds_alternative<desktop::Forwarded>(instance)) std::exit(0);

  if (auto prepared = host::prepare_process(); !prepared) {
    std::fprintf(stderr, "venlox: %s\n", prepared.error().c_str());
    std::exit(1);
  }
  desktop::apply_web_view_defaults(/*also_compositing_mode=*/false);
  desktop::apply_audio_sink_default();
  trace_start_stage("prepared");

  auto context = ui::build_application_context_on_own_thread(ui::embedded_asset_table());
  if (!context) {
    if (context.error() == "unable to create thread with 8MiB stack") {
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      std::abort();
    }
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", context.error().c_str());
    std::exit(101);
  }
  trace_start_stage("context-built");
  auto* app = new App(std::move(*context));  // lives until the process ends
  if (auto* guard = std::get_if<std::unique_ptr<desktop::InstanceGuard>>(&instance)) app->guard = std::move(*guard);
  std::expected<void, std::string> host_started;
  std::thread host_start([app, &host_started] { host_started = start_host(*app); });

  if (!gtk_init_check(&argc, &argv)) {
    host_start.join();
    std::fputs(no_display_text(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")).c_str(), stderr);
    // The started host's threads run on: the program ends as the window's own exit does,
    // without the static destructors, which one of those threads could otherwise meet
    // half-destroyed (a crash in a lock it still held).
    if (app->guard) desktop::release_instance_guard(*app->guard);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  trace_start_stage("gtk-ready");
  app->args = arguments_after_program(argc, argv);
  app->geometry_file = kept_geometry_file(app->host.paths().data_dir());
  app->web.open_main_window(read_kept_geometry(app->geometry_file));
  // The web view's processes have been launched with the toolkit's GL switched off; what the
  // program starts from now on gets the user's setting.
  desktop::end_own_toolkit_gl_setting();
  trace_start_stage("window-opened");
  GtkWidget* window = GTK_WIDGET(app->web.main_window());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), app);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), app);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), app);
  g_signal_connect(app->web.main_web_view(), "drag-data-received", G_CALLBACK(on_drag_data_received), app);
  g_signal_connect(app->web.main_web_view(), "drag-motion", G_CALLBACK(on_drag_motion), app);
  g_signal_connect(app->web.main_web_view(), "drag-leave", G_CALLBACK(on_drag_leave), app);
  g_signal_connect(app->web.main_web_view(), "drag-drop", G_CALLBACK(on_drag_drop), app);

  host_start.join();
  if (!host_started) {
    std::fprintf(stderr, "Failed to setup app: %s\n", host_started.error().c_str());
    std::abort();
  }
  finish_setup(*app);
  core::diag_log("[startup] window shown");
  trace_start_stage("main-loop");
  gtk_main();

  // The exit request, in order: empty the media cache first (nothing decrypted outlives the
  // exit, whatever a later step does), stop the capture, wake the media server's waiters
  // (answers in flight finish), close the rooms, end the voice session; then let the shared
  // state go. No step holds the exit up for good.
  core::diag_log("[shutdown] exiting");
  wipe_media_cache(*app);
  if (!app->host.stop_capture(kCaptureStopWait)) core::diag_log("[shutdown] the capture still stopping at exit; leaving it");
  if (!app->host.stop_media_server(kMediaServerStopWait)) core::diag_log("[media_server] still answering at exit; leaving it");
  if (!app->host.close_rooms_at_exit(kRoomCloseWait)) core::diag_log("[shutdown] rooms still closing at exit; leaving them");
  if (!app->host.end_voice_session(kVoiceEndWait)) core::diag_log("[shutdown] the call still ending at exit; leaving it");
  core::diag_log("[shutdown] left the call and the rooms");
  app->tray.reset();
  if (app->guard) desktop::release_instance_guard(*app->guard);
  // No launch comes any more: the intake ends once it has taken what is queued.
  if (app->launches) app->launches->close_receiver();
  if (app->link_intake.joinable()) app->link_intake.join();
  std::fflush(nullptr);
  std::_Exit(app->web.exit_code());
}

}  // namespace venlox::window
