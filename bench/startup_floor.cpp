// The floor under the window's start: the smallest program on the same web engine, a window
// whose page is one text field served from a custom scheme, started with the program's own
// web view defaults. Prints, as the page sees it (milliseconds since the epoch), two frames
// after the field is in the page; bench/startup_window.sh times it from the launch beside the
// program's own start, so its figures show how much of the start is the engine's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><body><input placeholder=\"PIN\" autofocus>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => alert(String(Date.now()))));</script>"
    "</body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
  g_object_unref(stream);
}

gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  std::printf("%s\n", webkit_script_dialog_get_message(dialog));
  std::fflush(stdout);
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's defaults for its web view (a user's own settings of these are kept).
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("GDK_GL", "disable", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("startup_floor: no display\n", stderr);
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_dialog), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
