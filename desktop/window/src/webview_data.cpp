/*
 * Both directories hang off a single core::data_dir() lookup, so they share one base.
 */
#include "webview_data.hpp"

#include "venlox/core/paths.hpp"

namespace venlox::window {

WebViewDataDirs webview_data_dirs() {
  const std::filesystem::path base = core::data_dir() / "webview";
  return {base / "data", base / "cache"};
}

}  // namespace venlox::window
