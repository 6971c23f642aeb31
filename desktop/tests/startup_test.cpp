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
  // Each case: the compositing request (nullptr: unset), GDK_GL before (nullptr: unset), the
  // pass, the three variables after ("-": unset), and GDK_GL once the program's own setting
  // has ended.
  struct Case {
    const char* compositing;
    const char* gdk_gl_before;
    bool also_compositing_mode;
    const char* dmabuf;
    const char* compositing_mode;
    const char* gdk_gl;
    const char* gdk_gl_after_end;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, "1", "1", "disable", ""},
      // A GDK_GL the user set is kept; the web engine's switches are overwritten.
      {nullptr, "gles", true, "1", "1", "gles", "gles"},
      // The empty value keeps compositing: nothing is written, GL included.
      {"", nullptr, true, "-", "-", "-", "-"},
      {"1", "always", true, "-", "-", "always", "always"},
      // Bytes that are not UTF-8 count as unset; the second pass writes only the first switch.
      {"\xff", nullptr, false, "1", "-", "-", "-"},
      {nullptr, nullptr, false, "1", "-", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "compositing=" << (c.compositing ? c.compositing : "(unset)")
                                    << " GDK_GL=" << (c.gdk_gl_before ? c.gdk_gl_before : "(unset)")
                                    << " also_compositing_mode=" << c.also_compositing_mode);
    c.compositing ? ::setenv("VENLOX_ENABLE_COMPOSITING", c.compositing, 1) : ::unsetenv("VENLOX_ENABLE_COMPOSITING");
    c.gdk_gl_before ? ::setenv("GDK_GL", c.gdk_gl_before, 1) : ::unsetenv("GDK_GL");
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    if (c.dmabuf[0] == '-') ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    apply_web_view_defaults(c.also_compositing_mode);
    EXPECT_EQ(env_or("WEBKIT_DISABLE_DMABUF_RENDERER", "-"), c.dmabuf);
    EXPECT_EQ(env_or("WEBKIT_DISABLE_COMPOSITING_MODE", "-"), c.compositing_mode);
    EXPECT_EQ(env_or("GDK_GL", "-"), c.gdk_gl);
    end_own_toolkit_gl_setting();
    EXPECT_EQ(env_or("GDK_GL", "-"), c.gdk_gl_after_end);
  }
  ::unsetenv("VENLOX_ENABLE_COMPOSITING");
  ::unsetenv("GDK_GL");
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
