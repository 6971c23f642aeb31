#pragma once
// Our small web-view application shell over GTK 3 and WebKit2GTK 4.1: the window "main"
// with its web view, the custom schemes that serve the embedded interface
// ("venlox-app://localhost/") and carry its command calls ("POST ipc://localhost/<name>",
// answered for that origin only; the view is kept on it by a navigation policy),
// events and channels pushed to the page, the shell's own operations the page may call
// ("plugin:<area>|<operation>"), native file dialogs, the clipboard and notifications.
// Every GTK call happens on the main thread; other threads go through `on_main_thread`.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "page_origin.hpp"
#include "page_recovery.hpp"
#include "window_geometry.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/commands/shell.hpp"
#include "venlox/ui/application_context.hpp"

namespace venlox::window {

using commands::ordered_json;

// Runs `fn` on the main thread's loop (at once when already there is not assumed).
void on_main_thread(std::function<void()> fn);

// Hands a URI to the desktop's default handler (the system browser for web links).
bool open_with_desktop(const std::string& uri);

class WebShell final : public commands::ShellHost {
 public:
  explicit WebShell(const ui::ApplicationContext& context);
  ~WebShell() override;

  // The command surface the bridge dispatches into; set once before the window opens.
  void attach(commands::Shell& shell) { shell_ = &shell; }

  // Registers the schemes and opens the window "main" on the start page, at the size and
  // place the user left it when one is kept (else the built-in size). Main thread.
  void open_main_window(const std::optional<KeptGeometry>& kept = std::nullopt);
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* main_web_view() const { return web_view_; }
  // The window was destroyed: its view and page are gone. Main thread.
  void forget_window() {
    window_ = nullptr;
    web_view_ = nullptr;
  }

  // Emits an event to every listener of every page; any thread.
  void emit(const std::string& event, const ordered_json& payload);
  // Un-minimises, shows and focuses the window "main"; any thread.
  void show_main_window();
  // Asks the application to leave its loop (tray "quit", process|exit).
  void request_exit(int code);
  int exit_code() const { return exit_code_; }

  // The interface's own file calls may touch only what was granted here.
  const desktop::PathScope& file_access() const { return file_access_; }

  // ShellHost
  std::string app_version() const override;
  commands::PackageFormat package_format() const override;
  std::expected<void, std::string> hide_window(const commands::WindowRef& window) override;
  std::expected<commands::EventChannel, std::string> open_channel(const ordered_json& reference) override;
  void show_file_dialog(const commands::FileDialogRequest& request,
                        std::function<void(std::vector<std::filesystem::path>)> done) override;
  void allow_file_access(const std::filesystem::path& path, bool with_contents) override;
  std::optional<std::string> clipboard_read_text() override;
  std::optional<commands::ClipboardImage> clipboard_read_image() override;
  std::optional<std::vector<std::filesystem::path>> clipboard_read_file_list() override;
  bool clipboard_write_text(const std::string& text) override;

  // Used by the scheme handlers and the view's signals.
  void serve_asset_request(WebKitURISchemeRequest* request);
  void serve_ipc_request(WebKitURISchemeRequest* request);
  void note_page_committed();
  // Runs `fn` once, when the main view's first load has finished (failed loads finish too),
  // or at once when it has finished already. Main thread.
  void when_first_page_loaded(std::function<void()> fn);
  void note_page_loaded();
  // The page's process ended on its own: the page is loaded again, unless that keeps
  // happening (after_page_end). Main thread.
  void note_page_process_ended(WebKitWebProcessTerminationReason reason);

 private:
  using Answer = std::function<void(int status, std::string content_type, std::string body)>;
  // Who sent a call on the command scheme: its "Origin" header and the page the view shows.
  IpcCaller ipc_caller(WebKitURISchemeRequest* request) const;
  // A "plugin:<area>|<operation>" call; answers through `answer`.
  void run_shell_operation(const std::string& operation, const ordered_json& args, const Answer& answer);
  void run_window_operation(const std::string& operation, const ordered_json& args, const Answer& answer);
  void deliver(std::int64_t callback, const ordered_json& payload);

  const ui::ApplicationContext& context_;
  commands::Shell* shell_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::string shown_page_;  // the URL the main view last committed to; main thread
  bool first_asset_traced_ = false;  // main thread
  bool first_script_traced_ = false;  // main thread
  bool first_command_traced_ = false;  // main thread
  std::function<void()> after_first_load_;  // main thread
  bool first_load_finished_ = false;        // main thread
  PageEnds page_ends_;                      // main thread
  std::atomic<int> exit_code_{0};
  desktop::PathScope file_access_;

  struct Listener {
    std::string event;
    std::int64_t handler = 0;
  };
  std::mutex listeners_lock_;
  std::map<std::int64_t, Listener> listeners_;
  std::int64_t next_listener_ = 1;
};

// Whether the shell logs every bridge request and event (VENLOX_SHELL_TRACE set).
bool shell_trace_enabled();

// With the trace on, logs "[startup] native <stage> <milliseconds since the epoch>": where the
// native start-up spends its time before the page is drawn, on the page's own clock.
void trace_start_stage(std::string_view stage);

}  // namespace venlox::window
