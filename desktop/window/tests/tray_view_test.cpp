// What the tray shows for the interface's unread and voice state, and the window icon the
// page sends.
#include <gtest/gtest.h>

#include "tray.hpp"
#include "window_icon.hpp"

namespace venlox::window {
namespace {

using commands::ordered_json;

// Two functions are checked by what they return: tray_view turns a snapshot and a version string
// into the tray's texts, icon name and enabled flag, and decode_window_icon turns base64 text into
// a pixbuf or null. The first runs through a table of snapshots, two of which carry this object as
// their replacement texts. The second gets pictures that png_base64 encodes on the spot, so no
// image file is needed.
const ordered_json kLabels = {{"open", "Venlox öffnen"}, {"muteMic", "Mikro aus"},     {"unmuteMic", "Mikro an"},
                              {"muteMicIdle", "Mikro aus (kein Anruf)"}, {"version", "Version 9"}, {"quit", "Beenden"}};

// The count outranks the tooltip: at 0 the title is plain "Venlox" even with a tooltip set, while
// 5 without a tooltip gives a built "5 unread" title. The mute entry names what a click would do,
// so a muted call reads "Mikro an", and it is disabled outside a call.
TEST(TrayView, FollowsUnreadAndVoiceState) {
  const struct {
    std::int64_t unread;
    std::optional<std::string> tooltip;
    bool in_call, muted;
    ordered_json labels;
    std::string icon, title, mute;
    bool mute_enabled;
  } cases[] = {
      {3, "Venlox \u2014 3 unread", false, false, nullptr, "venlox-tray-unread", "Venlox \u2014 3 unread", "Mute mic (not in a call)", false},
      {5, std::nullopt, false, false, nullptr, "venlox-tray-unread", "Venlox \u2014 5 unread", "Mute mic (not in a call)", false},
      {0, "Venlox \u2014 0 unread", false, false, nullptr, "venlox-tray", "Venlox", "Mute mic (not in a call)", false},
      {0, std::nullopt, true, false, kLabels, "venlox-tray", "Venlox", "Mikro aus", true},
      {1, "Venlox \u2014 1 ungelesen", true, true, kLabels, "venlox-tray-unread", "Venlox \u2014 1 ungelesen", "Mikro an", true},
      // Five texts are not a set: the built-in ones stand.
      {0, std::nullopt, true, true, ordered_json::array({"a", "b", "c", "d", "e"}), "venlox-tray", "Venlox", "Unmute mic", true},
  };
  for (const auto& c : cases) {
    commands::TraySnapshot s;
    s.unread = c.unread;
    s.tooltip = c.tooltip;
    s.in_call = c.in_call;
    s.muted = c.muted;
    s.labels = c.labels;
    const TrayView view = tray_view(s, "1.2.3");
    EXPECT_EQ(view.icon, c.icon) << c.title;
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.mute, c.mute) << c.title;
    EXPECT_EQ(view.mute_enabled, c.mute_enabled) << c.title;
    // The null and array rows must get the built-in texts, in which the version passed in appears;
    // an object's own version text replaces that line whole.
    const bool own = c.labels.is_object();
    EXPECT_EQ(view.version, own ? "Version 9" : "Version 1.2.3");
    EXPECT_EQ(view.open, own ? "Venlox öffnen" : "Open Venlox") << c.title;
    EXPECT_EQ(view.quit, own ? "Beenden" : "Quit Venlox") << c.title;
  }
}

std::string png_base64(int width, int height) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // A new pixbuf's pixels are uninitialised, so they are filled before encoding.
  gdk_pixbuf_fill(image, 0xfabf5aff);
  gchar* bytes = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &bytes, &size, "png", nullptr, nullptr));
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
  std::string out(text);
  g_free(text);
  g_free(bytes);
  g_object_unref(image);
  return out;
}

// The unequal sides would show up a swap of width and height. The caller owns the returned pixbuf
// and releases it.
TEST(WindowIcon, DecodesAPngAndRefusesAnythingElse) {
  GdkPixbuf* icon = decode_window_icon(png_base64(128, 96));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 96);
  g_object_unref(icon);

  const std::string png = png_base64(16, 16);
  // The last input is the front half of a real PNG: it begins like a valid one, so a check of the
  // leading bytes alone would not refuse it.
  for (const std::string& bad : {std::string(), std::string("not base64 at all!"), std::string("aGVsbG8gd29ybGQ="),
                                 png.substr(0, png.size() / 2)}) {
    GdkPixbuf* refused = decode_window_icon(bad);
    EXPECT_EQ(refused, nullptr) << bad;
    if (refused != nullptr) g_object_unref(refused);
  }
}

}  // namespace
}  // namespace venlox::window
