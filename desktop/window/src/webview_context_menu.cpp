/*
 * Trims the web view's right-click menu before it is shown. configure_main_webview connects
 * on_context_menu, which WebKit then calls for each menu it is about to open; that handler edits
 * the menu in place through remove_saving_entries and, if wanted, replace_paste_entries. The new
 * paste entry carries an action that runs a script in the page, so the engine's own paste is not
 * involved.
 */
#include "webview_context_menu.hpp"

#include <glib/gi18n.h>

#include <vector>

namespace venlox::window {

namespace {

bool is_paste_item(WebKitContextMenuItem* item) {
  const auto action = webkit_context_menu_item_get_stock_action(item);
  return action == WEBKIT_CONTEXT_MENU_ACTION_PASTE || action == WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT;
}

void run_app_paste_hook(GSimpleAction*, GVariant*, gpointer user_data) {
  auto* web_view = WEBKIT_WEB_VIEW(user_data);
  // The result is dropped: a page that is loading or has no hook simply does nothing.
  webkit_web_view_evaluate_javascript(
      web_view, kAppPasteScript, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // Finishing yields either a value or an error, both owned here, so whichever is set has to
        // be released.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      nullptr);
}

bool is_saving_item(WebKitContextMenuItem* item) {
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return true;
    default:
      return false;
  }
}

// `app_paste` serves only as a flag: non-null means the paste items are replaced too. The view
// itself comes from the signal's first argument.
gboolean on_context_menu(WebKitWebView* web_view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer app_paste) {
  remove_saving_entries(menu);
  if (app_paste != nullptr) replace_paste_entries(menu, web_view);
  return FALSE;  // WebKit goes on to show the (changed) menu
}

}  // namespace

int remove_saving_entries(WebKitContextMenu* menu) {
  // Matches are collected first because removing an item unlinks its node from the very list being
  // walked.
  std::vector<WebKitContextMenuItem*> saving;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next)
    if (is_saving_item(WEBKIT_CONTEXT_MENU_ITEM(node->data))) saving.push_back(WEBKIT_CONTEXT_MENU_ITEM(node->data));
  for (auto* item : saving) webkit_context_menu_remove(menu, item);
  return static_cast<int>(saving.size());
}

bool replace_paste_entries(WebKitContextMenu* menu, WebKitWebView* web_view) {
  std::vector<WebKitContextMenuItem*> paste_items;
  // Index of the first paste item, -1 until one is found. With Copy, Paste, Paste as Plain Text,
  // Select All it becomes 1; after both removals, inserting at 1 puts the new entry between Copy
  // and Select All. Removals never shift it, since no paste item stands before it.
  int first_position = -1;
  int position = 0;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next, ++position) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (!is_paste_item(item)) continue;
    if (first_position < 0) first_position = position;
    paste_items.push_back(item);
  }
  if (paste_items.empty()) return false;
  for (auto* item : paste_items) webkit_context_menu_remove(menu, item);

  GSimpleAction* action = g_simple_action_new("venlox-paste", nullptr);
  // The handler holds the web view for as long as the action lives.
  g_signal_connect_data(action, "activate", G_CALLBACK(run_app_paste_hook), g_object_ref(web_view),
                        +[](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags(0));
  // GTK's own wording of its paste entries, in the user's language.
  const char* label = g_dgettext("gtk30", "_Paste");
  WebKitContextMenuItem* entry = webkit_context_menu_item_new_from_gaction(G_ACTION(action), label, nullptr);
  webkit_context_menu_insert(menu, entry, first_position);
  // The menu item keeps its own reference to the action, so only the local one is dropped here.
  g_object_unref(action);
  return true;
}

void configure_main_webview(WebKitWebView* web_view, bool use_x11_clipboard) {
  if (WebKitSettings* settings = webkit_web_view_get_settings(web_view)) {
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
  }
  g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), use_x11_clipboard ? web_view : nullptr);
}

}  // namespace venlox::window
