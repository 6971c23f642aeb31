#include "web_shell.hpp"

#include <libsoup/soup.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>

#include "chooser_folder.hpp"
#include "download_target.hpp"
#include "page_origin.hpp"
#include "page_records.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/commands/dispatch.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/ui/asset_serving.hpp"
#include "webview_data.hpp"

namespace venlox::window {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// Runs `fn` on the main thread and waits for its result (blocking-pool threads only).
template <class T>
T on_main_thread_wait(std::function<T()> fn) {
  std::promise<T> done;
  auto result = done.get_future();
  on_main_thread([&] { done.set_value(fn()); });
  return result.get();
}

std::string random_nonce() {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  return api::base64_encode(bytes);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers that let the interface's pages read an answer of the command scheme (another
// origin than theirs). Answers to anyone else carry none, so their page cannot read them.
Headers interface_cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kInterfaceOrigin)},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
          {"Vary", "Origin"}};
}

// Answers one scheme request.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const Headers& extra_headers = {}) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The headers given here replace the response's own, its content type among them: without
  // it again a byte answer would reach the page unmarked and be read as text.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), chunk.begin(), chunk.begin() + n);
  }
  g_object_unref(stream);
  return body;
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WebShell*>(self)->serve_asset_request(request);
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WebShell*>(self)->serve_ipc_request(request);
}

// A script the window checks run in the page, which holds every command: only a build with
// the test switches reads it; the program a user runs has no such door.
std::optional<std::string> developer_script() {
#ifdef VENLOX_TEST_HOOKS
  const char* path = std::getenv("VENLOX_DEV_SCRIPT");
  if (path == nullptr || *path == '\0') return std::nullopt;
  gchar* text = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) return std::nullopt;
  std::string script(text);
  g_free(text);
  return script;
#else
  return std::nullopt;
#endif
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebShell*>(self)->note_page_committed();
  if (event != WEBKIT_LOAD_FINISHED) return;
  trace_start_stage("page-loaded");
  static_cast<WebShell*>(self)->note_page_loaded();
  if (auto script = developer_script())
    webkit_web_view_evaluate_javascript(view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The view stays on the interface: web links the user follows open in the system browser,
// every other navigation (a dropped link or file, a script sending the page elsewhere, a
// redirect) is refused, and no second window opens.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  // Only the scheme goes to the log: the rest of a link may say more than the log should keep.
  const std::string where = url.substr(0, url.find(':'));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool user_followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                             (new_window && webkit_navigation_action_is_user_gesture(action));
  switch (choose_navigation(url, user_followed)) {
    case NavigationChoice::Load:
      if (!new_window) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      break;
    case NavigationChoice::OpenInBrowser:
      core::diag_logf("[window] opening a link in the browser ({} address)", where);
      if (!open_with_desktop(url)) core::diag_logf("[window] could not open a link ({} address)", where);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavigationChoice::Download:
      webkit_policy_decision_download(decision);
      return TRUE;
    case NavigationChoice::Refuse:
      break;
  }
  core::diag_logf("[window] refused a navigation ({} address)", where);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A file dialog answers from inside the key or click event that chose (Enter, "Open"); hidden
// or taken apart there, its widgets would still get the rest of that event and its location
// field's completion the rest of its work, and GTK asserts (unrealized widgets, no tree
// model). It is hidden and let go once the loop is idle again.
void release_dialog_later(GtkFileChooserNative* dialog) {
  g_idle_add(+[](gpointer d) -> gboolean {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
    g_object_unref(d);
    return G_SOURCE_REMOVE;
  }, dialog);
}

// The file dialog GTK draws itself (no desktop portal) makes its location field only when a
// key asks for it (Ctrl+L, or a file name typed into the list) and gives it the focus at once,
// before the field is realized: the rest of those keys (their release, the next letters) reach
// an unrealized widget, and GTK asserts for each, as the field's completion does after. A field
// that gets the focus unrealized is realized there and then.
void realize_on_focus(GtkWindow*, GtkWidget* focus, gpointer) {
  if (focus != nullptr && !gtk_widget_get_realized(focus) && gtk_widget_get_visible(focus)) gtk_widget_realize(focus);
}

void prepare_shown_file_dialog(GtkWindow* parent) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr; t = t->next) {
    GtkWindow* window = GTK_WINDOW(t->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || gtk_window_get_transient_for(window) != parent) continue;
    if (g_object_get_data(G_OBJECT(window), "venlox-focus-realized") != nullptr) continue;
    g_object_set_data(G_OBJECT(window), "venlox-focus-realized", GINT_TO_POINTER(1));
    g_signal_connect_after(window, "set-focus", G_CALLBACK(realize_on_focus), nullptr);
  }
  g_list_free(toplevels);
}

// Shows a file dialog whose fields are ready for keys as they get the focus.
void show_file_dialog_prepared(GtkFileChooserNative* dialog, GtkWindow* parent) {
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  prepare_shown_file_dialog(parent);
}

// A modal run of a file dialog whose answer is taken after the event that gave it: the
// dialog's own run would hide it inside that event.
gint run_dialog(GtkFileChooserNative* dialog) {
  struct Run {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    gint response = GTK_RESPONSE_CANCEL;
  } run;
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  const gulong handler = g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                                            auto* r = static_cast<Run*>(data);
                                            r->response = response;
                                            g_idle_add(+[](gpointer loop) -> gboolean {
                                              g_main_loop_quit(static_cast<GMainLoop*>(loop));
                                              return G_SOURCE_REMOVE;
                                            }, r->loop);
                                          }),
                                          &run);
  show_file_dialog_prepared(dialog, gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(dialog)));
  g_main_loop_run(run.loop);
  g_signal_handler_disconnect(dialog, handler);
  g_main_loop_unref(run.loop);
  return run.response;
}

// Where a save dialog opens: the user's downloads folder (XDG), else the home folder; when the
// named folder is not there (yet), the nearest one above it that is.
std::filesystem::path downloads_folder() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return nearest_existing_folder(special != nullptr ? special : g_get_home_dir(), g_get_home_dir());
}

// A download the interface offers (the Emergency Kit) is saved where the user says: the save
// dialog opens in the downloads folder on the offered name, made safe and never over another
// file unless the user confirms it. Cancelling the dialog cancels the download. Only the
// outcome reaches the log, not the file's name; the page hears where the file went.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
  auto* shell = static_cast<WebShell*>(data);
  const auto proposed = download_destination(downloads_folder(), suggested_filename != nullptr ? suggested_filename : "");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save File", shell->main_window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
  gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
  const gint response = run_dialog(dialog);
  gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(chooser) : nullptr;
  release_dialog_later(dialog);
  if (uri == nullptr) {
    core::diag_logf("[window] a download was not saved: {}", response == GTK_RESPONSE_ACCEPT ? "no file named" : "cancelled");
    shell->emit("download:done", api::to_wire_json(DownloadDone{.saved = false}));
    webkit_download_cancel(download);
    return TRUE;
  }
  // The dialog asked before replacing a file, so the answer stands.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// WebKit says "finished" after "failed" too; only a download that did not fail was saved.
constexpr const char* kDownloadFailed = "venlox-download-failed";

// What the interface offers for download is the user's own (the Emergency Kit holds the
// Secret Key): readable by the user alone, whatever the umask gave the new file.
void on_download_finished(WebKitDownload* download, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), kDownloadFailed) != nullptr) return;
  const char* uri = webkit_download_get_destination(download);
  gchar* path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  if (path == nullptr || ::chmod(path, 0600) != 0) core::diag_logf("[window] could not make a download private");
  core::diag_logf("[window] saved a download");
  if (path != nullptr)
    static_cast<WebShell*>(data)->emit(
        "download:done", api::to_wire_json(DownloadDone{.saved = true, .path = text::utf8_lossy(std::string_view(path))}));
  g_free(path);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), kDownloadFailed) != nullptr) return;
  g_object_set_data(G_OBJECT(download), kDownloadFailed, GINT_TO_POINTER(1));
  // A download cancelled in the dialog was answered there already.
  if (error != nullptr && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  core::diag_logf("[window] a download failed: {}", error != nullptr ? error->message : "unknown error");
  static_cast<WebShell*>(data)->emit(
      "download:done",
      api::to_wire_json(DownloadDone{.saved = false, .error = error != nullptr ? error->message : "unknown error"}));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer shell) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), shell);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), shell);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), shell);
}

// A web context whose storage and caches live in the data directory in use.
WebKitWebContext* new_web_context(WebShell* shell) {
  const WebViewDataDirs dirs = webview_data_dirs();
  for (const auto& dir : {dirs.data, dirs.cache}) {
    if (auto made = core::create_private_dir(dir); !made)
      core::diag_logf("[window] could not create {}: {}", dir.string(), core::io_error_text(made.error()));
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(),
                                                                   "base-cache-directory", dirs.cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), shell);
  return context;
}

}  // namespace

bool shell_trace_enabled() { return std::getenv("VENLOX_SHELL_TRACE") != nullptr; }

void trace_start_stage(std::string_view stage) {
  if (!shell_trace_enabled()) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  core::diag_logf("[startup] native {} {}", stage, now.count());
}

void on_main_thread(std::function<void()> fn) {
  g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(fn)));
}

bool open_with_desktop(const std::string& uri) { return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr); }

WebShell::WebShell(const ui::ApplicationContext& context) : context_(context) {}
WebShell::~WebShell() = default;

namespace {

// Whether a kept corner still lies on one of the screens (a monitor may have gone since).
bool on_a_monitor(GdkDisplay* display, int x, int y) {
  for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  }
  return false;
}

// The interface's ground in its first look (the dark of a first start, the look the page paints
// before it knows the user's). Until the page has painted, the window and the view show it
// rather than the toolkit's and the web engine's pale defaults, which flashed across the whole
// window before the PIN page.
// The same as the style sheet's fallback for the page's ground (ui/web/src/theme/styles.css).
constexpr const char* kGroundBeforePage = "#0a0907";
constexpr const char* kWindowGroundStyle = "window { background-color: #0a0907; }";

void paint_ground_before_page(GtkWindow* window, WebKitWebView* view) {
  GdkRGBA ground{};
  gdk_rgba_parse(&ground, kGroundBeforePage);
  webkit_web_view_set_background_color(view, &ground);
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kWindowGroundStyle, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
}

}  // namespace

void WebShell::open_main_window(const std::optional<KeptGeometry>& kept) {
  WebKitWebContext* web_context = new_web_context(this);  // lives as long as the program
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "venlox-app");
  // The interface's pages call commands across origins, so the command scheme takes part
  // in CORS; which origin it serves is decided per call (serve_ipc_request).
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_web_context_register_uri_scheme(web_context, "venlox-app", on_asset_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "ipc", on_ipc_scheme, this, nullptr);

  const ui::WindowConfig* config = ui::find_window(context_, "main");
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config ? config->title.c_str() : "Venlox");
  gtk_window_set_default_size(window_, config && config->width > 0 ? static_cast<int>(config->width) : 1200,
                              config && config->height > 0 ? static_cast<int>(config->height) : 800);
  // The kept size before the window is first shown: the first frame is drawn at it.
  // Without one (a first start), the built-in size in the middle of the screen.
  if (kept) gtk_window_set_default_size(window_, kept->width, kept->height);
  if (kept && on_a_monitor(gdk_display_get_default(), kept->x, kept->y)) gtk_window_move(window_, kept->x, kept->y);
  else gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config && config->min_width > 0)
    gtk_widget_set_size_request(GTK_WIDGET(window_), static_cast<int>(config->min_width),
                                static_cast<int>(config->min_height));
  if (config) gtk_window_set_decorated(window_, config->decorations);

  web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
  paint_ground_before_page(window_, web_view_);
  // Once the window is gone (closed for good), nothing is delivered to its page any more: the
  // exit still hangs up a call and leaves the rooms, whose events would otherwise reach a
  // destroyed view.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<WebShell*>(self);
                     shell->forget_window();
                   }),
                   this);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  // The page's console goes to standard output while a check's script runs.
  if (developer_script()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<WebShell*>(self)->note_page_process_ended(reason);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

  // A developer may start on a deeper route ("/vault"); the page serves every route.
  const char* start = std::getenv("VENLOX_START_ROUTE");
  std::string url = "venlox-app://localhost/";
  url += start != nullptr ? std::string_view(start).substr(std::string_view(start).starts_with('/') ? 1 : 0)
                          : std::string_view(config && !config->url.empty() ? config->url : "index.html");
  trace_start_stage("web-view-made");
  webkit_web_view_load_uri(web_view_, url.c_str());
  trace_start_stage("page-asked");
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void WebShell::serve_asset_request(WebKitURISchemeRequest* request) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (!first_asset_traced_) {
    first_asset_traced_ = true;
    trace_start_stage("first-asset-asked");
  }
  const std::string nonce = random_nonce();
  auto served = ui::serve_asset(context_.assets, context_.content_security_policy, path, nonce);
  if (!served) {
    if (shell_trace_enabled()) core::diag_logf("[bridge] asset {} -> 404", path);
    finish(request, 404, "text/plain", served.error());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers{{"ETag", std::string(served->etag)}};
  if (served->content_security_policy) headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  if (shell_trace_enabled()) {
    core::diag_logf("[bridge] asset {} -> {} 200", path, served->path);
    if (served->content_security_policy) core::diag_logf("[bridge] csp {}", *served->content_security_policy);
  }
  finish(request, 200, std::string(served->content_type),
         std::string(served->body.begin(), served->body.end()), headers);
  // The page's main script handed over: what comes after it until the script's first mark is
  // the web engine's parse and run of it.
  if (!first_script_traced_ && path.ends_with(".js")) {
    first_script_traced_ = true;
    trace_start_stage("first-script-served");
  }
}

void WebShell::when_first_page_loaded(std::function<void()> fn) {
  if (first_load_finished_) fn();
  else after_first_load_ = std::move(fn);
}

void WebShell::note_page_loaded() {
  first_load_finished_ = true;
  if (auto then = std::exchange(after_first_load_, nullptr)) then();
}

void WebShell::note_page_process_ended(WebKitWebProcessTerminationReason reason) {
  // An end the program asked for (its own exit) is not a failure of the page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || web_view_ == nullptr) return;
  const char* how = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  // Without this the window stays open on a page that is gone, and answers nothing.
  if (after_page_end(page_ends_, PageClock::now()) == AfterPageEnd::leave_it) {
    core::diag_logf("[window] the page's process {} again, {} times within a minute; it is not loaded again", how,
                    page_ends_.recent.size());
    return;
  }
  core::diag_logf("[window] the page's process {}; loading the page again", how);
  webkit_web_view_reload(web_view_);
}

void WebShell::note_page_committed() {
  const char* uri = webkit_web_view_get_uri(web_view_);
  shown_page_ = uri ? uri : "";
}

IpcCaller WebShell::ipc_caller(WebKitURISchemeRequest* request) const {
  std::optional<std::string> origin;
  if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(sent, "Origin")) origin = value;
  }
  // The page the main view has committed to; a navigation still pending (or refused)
  // does not count, and a call from any other view has no page here.
  std::optional<std::string> page;
  if (webkit_uri_scheme_request_get_web_view(request) == web_view_ && !shown_page_.empty()) page = shown_page_;
  return classify_ipc_caller(origin, page);
}

void WebShell::serve_ipc_request(WebKitURISchemeRequest* request) {
  const IpcCaller caller = ipc_caller(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  gchar* name_raw = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request) + 1, nullptr);
  const std::string name = name_raw ? name_raw : "";
  g_free(name_raw);
  if (!first_command_traced_) {
    first_command_traced_ = true;
    trace_start_stage("first-command-asked");
  }
  // Plain commands serve the interface only; shell operations go to the window
  // permissions, which refuse content that is not the interface's.
  if (!caller.is_interface && !name.starts_with("plugin:")) {
    core::diag_logf("[bridge] refused {} from {}", name, caller.origin);
    finish(request, 403, "text/plain; charset=utf-8", "commands are served only to the program's own interface");
    return;
  }
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    finish(request, caller.is_interface ? 204 : 403, "text/plain", "",
           caller.is_interface ? interface_cors_headers() : Headers{});
    return;
  }

  std::vector<std::pair<std::string, std::string>> headers;
  bool raw = false;
  if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, sent);
    const char* key = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &key, &value)) {
      headers.emplace_back(key, value);
      if (g_ascii_strcasecmp(key, "Content-Type") == 0 && g_str_has_prefix(value, "application/octet-stream")) raw = true;
    }
  }
  auto body = read_body(request);

  g_object_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const bool readable = caller.is_interface;
  Answer answer = [request, name, answered, readable](int status, std::string type, std::string text) {
    if (answered->exchange(true)) return;
    on_main_thread([request, name, readable, status, type = std::move(type), text = std::move(text)]() mutable {
      if (shell_trace_enabled()) core::diag_logf("[bridge] {} -> {}", name, status);
      finish(request, status, type, std::move(text), readable ? interface_cors_headers() : Headers{});
      g_object_unref(request);
    });
  };

  const auto reply_sink = [answer](bool ok, const ordered_json& value) {
    if (!ok) {
      answer(400, "text/plain; charset=utf-8", value.is_string() ? value.get<std::string>() : value.dump());
    } else if (value.is_binary()) {
      const auto& bytes = value.get_binary();
      answer(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
    } else {
      answer(200, "application/json", value.dump());
    }
  };

  if (name.starts_with("plugin:")) {
    const std::string operation = name.substr(7);
    ui::ShellCall call{operation, "main", "main", caller.is_interface};
    if (auto allowed = ui::check_shell_call(context_.permissions, call); !allowed) {
      core::diag_logf("[bridge] refused {} from {}: {}", name, caller.origin, allowed.error());
      answer(caller.is_interface ? 400 : 403, "text/plain; charset=utf-8", allowed.error());
      return;
    }
    auto args = api::parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    run_shell_operation(operation, args ? api::JsonValue(*args, 0).to_ordered_json() : ordered_json::object(), answer);
    return;
  }

  commands::InvokeCall call;
  call.name = name;
  call.headers = std::move(headers);
  call.window = commands::WindowRef{1};
  if (raw) {
    call.payload = std::move(body);
  } else {
    auto payload = commands::parse_json_payload(
        body.empty() ? std::string_view("{}") : std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!payload) {
      answer(400, "text/plain; charset=utf-8", name + ": the arguments are not JSON: " + payload.error().text());
      return;
    }
    call.payload = std::move(*payload);
  }
  call.reply = commands::CallReply(reply_sink);
  commands::invoke_command(*shell_, std::move(call));
}

void WebShell::deliver(std::int64_t callback, const ordered_json& payload) {
  const std::string script = "window.__VENLOX_IPC__ && window.__VENLOX_IPC__.deliver(" + std::to_string(callback) +
                             ", " + payload.dump() + ")";
  on_main_thread([this, script] {
    if (web_view_ != nullptr)
      webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void WebShell::emit(const std::string& event, const ordered_json& payload) {
  std::vector<std::pair<std::int64_t, std::int64_t>> targets;
  {
    std::lock_guard lock(listeners_lock_);
    for (const auto& [id, listener] : listeners_)
      if (listener.event == event) targets.emplace_back(id, listener.handler);
  }
  if (shell_trace_enabled()) core::diag_logf("[bridge] event {} -> {} listeners", event, targets.size());
  for (const auto& [id, handler] : targets) {
    ordered_json record = ordered_json::object();
    record["event"] = event;
    record["id"] = id;
    record["payload"] = payload;
    deliver(handler, record);
  }
}

void WebShell::show_main_window() {
  on_main_thread([this] {
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

void WebShell::request_exit(int code) {
  exit_code_ = code;
  on_main_thread([] { gtk_main_quit(); });
}

std::string WebShell::app_version() const { return context_.package.version_text; }

commands::PackageFormat WebShell::package_format() const {
  const char* appimage = std::getenv("APPIMAGE");
  return appimage != nullptr && *appimage != '\0' ? commands::PackageFormat::AppImage : commands::PackageFormat::None;
}

std::expected<void, std::string> WebShell::hide_window(const commands::WindowRef&) {
  on_main_thread([this] {
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  });
  return {};
}

std::expected<commands::EventChannel, std::string> WebShell::open_channel(const ordered_json& reference) {
  if (!reference.is_string() || !reference.get<std::string>().starts_with(kChannelPrefix))
    return std::unexpected(std::string("invalid channel reference"));
  const std::string id_text = reference.get<std::string>().substr(kChannelPrefix.size());
  char* end = nullptr;
  const long long id = std::strtoll(id_text.c_str(), &end, 10);
  if (id_text.empty() || *end != '\0') return std::unexpected(std::string("invalid channel reference"));
  auto next_index = std::make_shared<std::atomic<std::int64_t>>(0);
  commands::EventChannel::Carriers carriers;
  carriers.message = [this, id, next_index](const ordered_json& message) {
    ordered_json record = ordered_json::object();
    record["index"] = next_index->fetch_add(1);
    record["message"] = message;
    deliver(id, record);
  };
  // Bytes travel inside the record as base64; the page hands them on as a Uint8Array.
  carriers.bytes = [this, id, next_index](std::vector<std::uint8_t> bytes) -> std::expected<void, std::string> {
    ordered_json record = ordered_json::object();
    record["index"] = next_index->fetch_add(1);
    record["bytes_b64"] = api::base64_encode(bytes);
    deliver(id, record);
    return {};
  };
  // The index after the last message, so the page knows when it has them all.
  carriers.end = [this, id, next_index] {
    ordered_json record = ordered_json::object();
    record["index"] = next_index->load();
    record["end"] = true;
    deliver(id, record);
  };
  return commands::EventChannel(std::move(carriers));
}

void WebShell::allow_file_access(const fs::path& path, bool with_contents) {
  with_contents ? file_access_.grant_dir(path) : file_access_.grant_file(path);
}

void WebShell::show_file_dialog(const commands::FileDialogRequest& request,
                                std::function<void(std::vector<fs::path>)> done) {
  on_main_thread([this, request, done = std::move(done)]() mutable {
    using Kind = commands::FileDialogRequest::Kind;
    const GtkFileChooserAction action = request.kind == Kind::Save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.kind == Kind::OpenFolders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* default_title = request.kind == Kind::Save          ? "Save File"
                                : request.kind == Kind::OpenFolders ? "Select Folder"
                                                                    : "Open File";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : default_title, window_, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind != Kind::Save && request.multiple);
    if (request.kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A save starts where the user keeps downloads, whatever name it proposes.
    if (request.kind == Kind::Save) gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
    else if (request.start_folder)
      gtk_file_chooser_set_current_folder(chooser, nearest_existing_folder(*request.start_folder, g_get_home_dir()).c_str());
    if (request.proposed_name) gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* callback = new std::function<void(std::vector<fs::path>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(dialog), "venlox-done", callback,
                           [](gpointer p) { delete static_cast<std::function<void(std::vector<fs::path>)>*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                       std::vector<fs::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* n = names; n != nullptr; n = n->next) {
                           chosen.emplace_back(static_cast<char*>(n->data));
                           g_free(n->data);
                         }
                         g_slist_free(names);
                       }
                       auto* cb = static_cast<std::function<void(std::vector<fs::path>)>*>(
                           g_object_get_data(G_OBJECT(d), "venlox-done"));
                       (*cb)(std::move(chosen));
                       release_dialog_later(GTK_FILE_CHOOSER_NATIVE(d));
                     }),
                     nullptr);
    show_file_dialog_prepared(dialog, window_);
  });
}

std::optional<std::string> WebShell::clipboard_read_text() {
  return on_main_thread_wait<std::optional<std::string>>([]() -> std::optional<std::string> {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  });
}

std::optional<commands::ClipboardImage> WebShell::clipboard_read_image() {
  return on_main_thread_wait<std::optional<commands::ClipboardImage>>([]() -> std::optional<commands::ClipboardImage> {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (pixbuf == nullptr) return std::nullopt;
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    commands::ClipboardImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
    image.rgba.reserve(std::size_t{image.width} * image.height * 4);
    for (std::uint32_t row = 0; row < image.height; ++row)
      image.rgba.insert(image.rgba.end(), pixels + row * stride, pixels + row * stride + image.width * 4);
    g_object_unref(rgba);
    g_object_unref(pixbuf);
    return image;
  });
}

// The clipboard's "text/uri-list" through GTK, which speaks Wayland's data device (or X11)
// itself; only local file URLs give paths.
std::optional<std::vector<std::filesystem::path>> WebShell::clipboard_read_file_list() {
  using Paths = std::vector<std::filesystem::path>;
  return on_main_thread_wait<std::optional<Paths>>([]() -> std::optional<Paths> {
    gchar** uris = gtk_clipboard_wait_for_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (uris == nullptr) return std::nullopt;
    Paths paths;
    for (gchar** uri = uris; *uri; ++uri) {
      gchar* hostname = nullptr;
      gchar* local = g_filename_from_uri(*uri, &hostname, nullptr);
      const bool this_machine = hostname == nullptr || *hostname == '\0' || std::string_view(hostname) == "localhost";
      if (local && this_machine) paths.emplace_back(local);
      g_free(local);
      g_free(hostname);
    }
    g_strfreev(uris);
    return paths;
  });
}

bool WebShell::clipboard_write_text(const std::string& text) {
  return on_main_thread_wait<bool>([&text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return true;
  });
}

}  // namespace venlox::window
