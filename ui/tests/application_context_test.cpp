/*
 * Pins the application context, the version parser and the window permissions to exact results.
 * The context and permission tests run on the program's real configuration, so a change to a
 * window size, an update endpoint or a granted operation has to be made here as well. ASSERT is
 * used where later lines depend on the result, since it ends the test at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "venlox/ui/application_context.hpp"
#include "venlox/ui/embedded_asset_table.hpp"

using namespace venlox::ui;

TEST(ApplicationContext, OneFramelessTransparentWindowAndTheProductIdentity) {
  auto context = build_application_context_on_own_thread(embedded_asset_table());
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->package.product_name, "Venlox");
  EXPECT_EQ(context->package.identifier, "com.venlox.app");
  EXPECT_EQ(context->package.version.minor, 19u);
  ASSERT_EQ(context->windows.size(), 1u);
  const WindowConfig* main = find_window(*context, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->width, 650.0);
  EXPECT_EQ(main->height, 480.0);
  EXPECT_EQ(main->min_width, 420.0);
  EXPECT_EQ(main->min_height, 360.0);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->transparent);
  EXPECT_FALSE(main->shadow);
  EXPECT_FALSE(main->theme.has_value());
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->assets.assets.data(), embedded_assets().data());  // not copied
}

TEST(ApplicationContext, PluginSettingsNameTheSchemeAndTheUpdater) {
  auto context = build_application_context(embedded_asset_table());
  ASSERT_TRUE(context.has_value());
  const auto* deep_link = plugin_setting(*context, "deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ((*deep_link)["desktop"]["schemes"][0], "venlox");
  const auto* updater = plugin_setting(*context, "updater");
  ASSERT_NE(updater, nullptr);
  // The size is asserted before the elements are read, because operator[] on a const JSON array
  // does not check its bounds.
  ASSERT_EQ((*updater)["endpoints"].size(), 2u);
  // The order is pinned too: the endpoint with the bundle type in its name comes first, the
  // general one second.
  EXPECT_TRUE((*updater)["endpoints"][0].get<std::string>().ends_with("/releases/update-{{bundle_type}}.json"));
  EXPECT_TRUE((*updater)["endpoints"][1].get<std::string>().ends_with("/releases/update.json"));
  EXPECT_EQ((*updater)["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE((*updater)["requireSignedVersion"].get<bool>());
}

TEST(SemanticVersion, ParsesAndRefuses) {
  // The pre-release is the text between the hyphen and the plus sign, the build the text after it;
  // neither keeps its separator.
  auto v = parse_semantic_version("1.19.29-beta.1+build.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->patch, 29u);
  EXPECT_EQ(v->pre_release, "beta.1");
  EXPECT_EQ(v->build, "build.7");
  // In order: too few parts, too many, a leading zero, a letter for a number, empty text, and a
  // hyphen and a plus sign with nothing after them.
  for (const char* bad : {"1.19", "1.19.29.1", "01.2.3", "1.x.3", "", "1.2.3-", "1.2.3+"})
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
}

TEST(WindowPermissions, GrantsOnlyWhatThePageNeedsToMain) {
  const auto permissions = build_window_permissions();
  // 137 keys from the granted lists and the 2 unnamed file-system grants. Granting or withdrawing
  // an operation changes this number.
  EXPECT_EQ(granted_operation_count(permissions), 139u);
  // One definition for each area, including "dialog", "shell" and "updater", which grant nothing.
  EXPECT_EQ(permissions.definitions.size(), 18u);
  // The first case carries the "plugin:" prefix and the others do not, so both spellings are
  // covered. Close neighbours are set apart on purpose: toggle_maximize passes while maximize does
  // not, and stat passes while lstat does not. The last key is in no list at all.
  const struct {
    const char* op;
    bool allowed;
  } cases[] = {
      {"plugin:window|minimize", true},       {"window|toggle_maximize", true},   {"window|start_dragging", true},
      {"window|start_resize_dragging", true}, {"window|close", true},             {"window|set_badge_count", true},
      {"image|from_bytes", true},             {"window|set_icon", true},          {"clipboard|write_text", true},
      {"clipboard|read_text", true},          {"opener|open", true},              {"event|listen", true},
      {"window|maximize", false},             {"window|unmaximize", false},       {"window|show", false},
      {"window|hide", false},                 {"window|set_focus", false},        {"clipboard|write_image", false},
      {"shell|execute", false},               {"dialog|open", false},             {"dialog|save", false},
      {"updater|check", false},               {"fs|write_file", false},           {"os|hostname", false},
      {"fs|stat", true},                      {"fs|read_file", true},             {"fs|lstat", false},
      {"no_such|operation", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_shell_call(permissions, {c.op, "main", "main", true}).has_value(), c.allowed) << c.op;
  // Another window, or remote content, gets nothing.
  EXPECT_FALSE(check_shell_call(permissions, {"window|minimize", "other", "other", true}).has_value());
  // Only the local-content flag differs from a call that is granted, so the refusal can come from
  // nothing else.
  auto remote = check_shell_call(permissions, {"window|minimize", "main", "main", false});
  ASSERT_FALSE(remote.has_value());
  EXPECT_NE(remote.error().find("window|minimize"), std::string::npos);
  // The file-system scope admits no path at all.
  EXPECT_FALSE(file_system_scope_allows(permissions.file_system_scope, "/home/user/file.txt"));
  // The braces give the allow patterns, then the deny patterns. The same path passes here and
  // fails below, once a deny pattern names it.
  EXPECT_TRUE(file_system_scope_allows({{"/tmp/*"}, {}}, "/tmp/x"));
  EXPECT_FALSE(file_system_scope_allows({{"/tmp/*"}, {"/tmp/x"}}, "/tmp/x"));
}
