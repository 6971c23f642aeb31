// The right-click paste entry of the main web view, on a real WebKit web view (run under
// Xvfb; skipped without a display).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spin_main_loop.hpp"
#include "webview_context_menu.hpp"

namespace venlox::window {
namespace {

using testing::spin_until;

// The tests build WebKit context menus from stock items, let replace_paste_entries or
// remove_saving_entries edit them in place, and read the result back as a plain list to compare
// order and content. Each test owns the menu it builds and releases it at the end, while the
// fixture owns one web view for the paste entry to act on. The last test goes further and
// activates the entry's action against loaded pages, which needs the main loop to turn between
// steps.
struct MenuEntry {
  WebKitContextMenuAction stock;
  std::string action_name;  // the GAction's name, empty for a stock item
};

// Walks the menu's own list, which is borrowed and must not be freed here. Names are copied into
// strings, so the result does not depend on the menu staying alive.
std::vector<MenuEntry> entries(WebKitContextMenu* menu) {
  std::vector<MenuEntry> out;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    GAction* action = webkit_context_menu_item_get_gaction(item);
    const auto stock = webkit_context_menu_item_get_stock_action(item);
    // The name is read just for custom items, so a stock item that also has a GAction still gets
    // an empty one.
    out.push_back({stock, stock == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM && action ? g_action_get_name(action) : ""});
  }
  return out;
}

// Items keep the order given, which the tests rely on when they compare by index. The menu takes
// over each new item; the caller gets the menu's reference and must unref it.
WebKitContextMenu* menu_of(std::initializer_list<WebKitContextMenuAction> actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  return menu;
}

class ContextMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // A new widget starts with a floating reference and no window adopts this one, so the fixture
    // sinks it and becomes its owner.
    g_object_ref_sink(web_view_);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no view was made and the pointer is still
    // null.
    if (web_view_) g_object_unref(web_view_);
  }
  WebKitWebView* web_view_ = nullptr;
};

// Six items go in and five come out: the custom entry takes index 2, where the first paste item
// stood, and the plain-text one after Delete vanishes without leaving a gap, so Select All moves
// from index 5 to 4.
TEST_F(ContextMenuTest, BothPasteItemsBecomeOneEntryAtTheFirstOnesPlace) {
  WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                                     WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL});
  EXPECT_TRUE(replace_paste_entries(menu, web_view_));
  const auto items = entries(menu);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].stock, WEBKIT_CONTEXT_MENU_ACTION_CUT);
  EXPECT_EQ(items[1].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY);
  EXPECT_EQ(items[2].stock, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM);
  EXPECT_EQ(items[2].action_name, "venlox-paste");
  EXPECT_EQ(items[3].stock, WEBKIT_CONTEXT_MENU_ACTION_DELETE);
  EXPECT_EQ(items[4].stock, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL);
  g_object_unref(menu);
}

// The replacement must not hinge on an ordinary paste item being there; the custom entry lands at
// index 0, where the plain-text item was.
TEST_F(ContextMenuTest, PasteAsPlainTextAloneIsReplacedToo) {
  WebKitContextMenu* menu =
      menu_of({WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_COPY});
  EXPECT_TRUE(replace_paste_entries(menu, web_view_));
  const auto items = entries(menu);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].action_name, "venlox-paste");
  EXPECT_EQ(items[1].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY);
  g_object_unref(menu);
}

// False tells the caller that nothing was replaced, and no paste entry may be added to a menu that
// offered none.
TEST_F(ContextMenuTest, MenuWithoutPasteIsLeftAlone) {
  WebKitContextMenu* menu =
      menu_of({WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD});
  EXPECT_FALSE(replace_paste_entries(menu, web_view_));
  const auto items = entries(menu);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].stock, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW);
  EXPECT_EQ(items[1].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD);
  g_object_unref(menu);
}

// Of twelve items, the eight that download or open an image, link, video or audio go, and the
// return value is that count. The four copying items stay in their original order.
TEST_F(ContextMenuTest, ItemsThatSaveOrOpenMediaGoAndCopyingStays) {
  WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                                     WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                                     WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
                                     WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
                                     WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                                     WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                                     WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
                                     WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
                                     WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
                                     WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
                                     WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
                                     WEBKIT_CONTEXT_MENU_ACTION_COPY});
  EXPECT_EQ(remove_saving_entries(menu), 8);
  const auto items = entries(menu);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD);
  EXPECT_EQ(items[1].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD);
  EXPECT_EQ(items[2].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
  EXPECT_EQ(items[3].stock, WEBKIT_CONTEXT_MENU_ACTION_COPY);
  g_object_unref(menu);
}

TEST_F(ContextMenuTest, TheEntryRunsThePagesPasteHookAndIsHarmlessWithoutOne) {
  WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_PASTE});
  ASSERT_TRUE(replace_paste_entries(menu, web_view_));
  // The action is borrowed from the menu item, so the menu is kept until the last activation is
  // done.
  GAction* action = webkit_context_menu_item_get_gaction(
      WEBKIT_CONTEXT_MENU_ITEM(webkit_context_menu_get_items(menu)->data));
  ASSERT_NE(action, nullptr);

  bool loaded = false;
  auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
  };
  // One handler serves both page loads through the same flag.
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load), &loaded);

  // No hook yet: activating must neither fail nor change the page.
  webkit_web_view_load_html(web_view_, "<title>before</title>", "about:blank");
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  g_action_activate(action, nullptr);
  // The condition is never true, so this keeps the main loop turning for the full 500 ms; a late
  // script would otherwise change the title after the check.
  spin_until([] { return false; }, 500);  // give the evaluation time to run
  EXPECT_STREQ(webkit_web_view_get_title(web_view_), "before");

  // With the hook: each activation runs it once.
  loaded = false;
  // The title serves as a counter the test can read from outside the page: it starts at 0 and each
  // hook call adds one, so two activations take it to 1 and then 2.
  webkit_web_view_load_html(
      web_view_, "<title>0</title><script>window.__venloxAppPaste = () => { document.title = String(Number(document.title) + 1); };</script>",
      "about:blank");
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  g_action_activate(action, nullptr);
  g_action_activate(action, nullptr);
  // The script runs in the page's own time, so the title is polled instead of read once. A null
  // title is taken as empty, since a std::string cannot be built from null.
  EXPECT_TRUE(spin_until([&] { return std::string(webkit_web_view_get_title(web_view_) ?: "") == "2"; }))
      << webkit_web_view_get_title(web_view_);
  g_object_unref(menu);
}

}  // namespace
}  // namespace venlox::window
