// WebKit's own data goes where the program's data goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "webview_data.hpp"

namespace venlox::window {
namespace {

namespace fs = std::filesystem;

// Sets or clears one environment variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool inside(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

TEST(WebViewData, LivesInsideTheDataDirectoryGiven) {
  ScopedEnv data("VENLOX_DATA_DIR", "/tmp/venlox-elsewhere");
  ScopedEnv xdg_data("XDG_DATA_HOME", "/tmp/xdg-data");
  ScopedEnv xdg_cache("XDG_CACHE_HOME", "/tmp/xdg-cache");
  const WebViewDataDirs dirs = webview_data_dirs();
  EXPECT_TRUE(inside(dirs.data, "/tmp/venlox-elsewhere")) << dirs.data;
  EXPECT_TRUE(inside(dirs.cache, "/tmp/venlox-elsewhere")) << dirs.cache;
  EXPECT_NE(dirs.data, dirs.cache);
  // Nothing in the user's default folders, and nothing that is the data directory itself.
  EXPECT_FALSE(inside(dirs.cache, "/tmp/xdg-cache"));
  EXPECT_NE(dirs.data, fs::path("/tmp/venlox-elsewhere"));
}

TEST(WebViewData, FollowsTheDefaultDataDirectoryWithoutAnOverride) {
  ScopedEnv data("VENLOX_DATA_DIR", nullptr);
  ScopedEnv home("HOME", "/tmp/some-home");
  const WebViewDataDirs dirs = webview_data_dirs();
  EXPECT_TRUE(inside(dirs.data, "/tmp/some-home/.local/share/venlox")) << dirs.data;
  EXPECT_TRUE(inside(dirs.cache, "/tmp/some-home/.local/share/venlox")) << dirs.cache;
}

}  // namespace
}  // namespace venlox::window
