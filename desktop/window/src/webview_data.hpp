#pragma once
// Where WebKit keeps the web view's own data (the page's storage, its caches): inside the
// program's data directory in use, so that a run with VENLOX_DATA_DIR leaves nothing in
// the user's default folders and two data directories never share the page's storage.
#include <filesystem>

namespace venlox::window {

struct WebViewDataDirs {
  std::filesystem::path data;   // WebKit's base data directory
  std::filesystem::path cache;  // WebKit's base cache directory
};

// "<data dir>/webview/data" and "<data dir>/webview/cache", the data directory worked out
// as everywhere else (VENLOX_DATA_DIR, else the default); nothing is created.
WebViewDataDirs webview_data_dirs();

}  // namespace venlox::window
