#pragma once
// The main web view's start-up settings and, when the program reads the clipboard itself,
// its right-click paste entry: WebKit's own paste items would read the clipboard through
// GTK, so they are replaced by one entry that asks the page to paste through the
// program's clipboard reader.
#include <webkit2/webkit2.h>

namespace venlox::window {

// The script the paste entry runs; harmless before the page defines the hook.
inline constexpr const char* kAppPasteScript = "window.__venloxAppPaste && window.__venloxAppPaste()";

// Switches WebRTC and media streams on, and hooks the context menu: the saving items go, and
// the paste items are replaced when `use_x11_clipboard`.
// Called once, on the main thread, with the web view of the window "main".
void configure_main_webview(WebKitWebView* web_view, bool use_x11_clipboard);

// Takes out the items that save or open a picture, a video, a sound or a link's target
// through the engine (under the media's hash name, with no word of where): saving goes
// through the interface's Download, which asks where and says where it saved. Copying a
// picture or its address stays. Returns how many items went.
int remove_saving_entries(WebKitContextMenu* menu);

// Replaces every paste item of `menu` (paste, paste as plain text) by one entry running
// the page's paste hook, at the place of the first of them. A menu without paste items
// is left as it is. Returns whether the menu changed.
bool replace_paste_entries(WebKitContextMenu* menu, WebKitWebView* web_view);

}  // namespace venlox::window
