#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "venlox/desktop/startup.hpp"

using namespace venlox::desktop;

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
}  // namespace

TEST(WebViewDefaults, Table) {
  ::unsetenv("VENLOX_ENABLE_COMPOSITING");
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  apply_web_view_defaults(true);
  EXPECT_EQ(env_or("WEBKIT_DISABLE_DMABUF_RENDERER", "-"), "1");
  EXPECT_EQ(env_or("WEBKIT_DISABLE_COMPOSITING_MODE", "-"), "1");

  // The empty value keeps compositing: nothing is written.
  ::setenv("VENLOX_ENABLE_COMPOSITING", "", 1);
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  apply_web_view_defaults(true);
  EXPECT_EQ(env_or("WEBKIT_DISABLE_DMABUF_RENDERER", "-"), "-");
  EXPECT_EQ(env_or("WEBKIT_DISABLE_COMPOSITING_MODE", "-"), "-");

  // Bytes that are not UTF-8 count as unset.
  ::setenv("VENLOX_ENABLE_COMPOSITING", "\xff", 1);
  apply_web_view_defaults(false);
  EXPECT_EQ(env_or("WEBKIT_DISABLE_DMABUF_RENDERER", "-"), "1");
  EXPECT_EQ(env_or("WEBKIT_DISABLE_COMPOSITING_MODE", "-"), "-");  // only the first one on the second pass
  ::unsetenv("VENLOX_ENABLE_COMPOSITING");
}

TEST(AudioSinkDefault, KeepsAValidValue) {
  ::unsetenv("GST_AUDIO_SINK");
  apply_audio_sink_default();
  EXPECT_EQ(env_or("GST_AUDIO_SINK", "-"), "pulsesink");
  ::setenv("GST_AUDIO_SINK", "alsasink", 1);
  apply_audio_sink_default();
  EXPECT_EQ(env_or("GST_AUDIO_SINK", "-"), "alsasink");
}

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low{1024, 4096};
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 4096) GTEST_SKIP() << "hard limit below 4096";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // lowering the hard limit is allowed
  EXPECT_EQ(raise_open_file_limit(), std::optional<std::uint64_t>(4096));
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, 4096u);
  EXPECT_EQ(now.rlim_max, 4096u);
  EXPECT_EQ(raise_open_file_limit(), std::nullopt);  // already there: no change
}
