/*
 * Runs the pickers and clipboard commands through a ShellFixture whose host has no desktop, and
 * calls the X11 clipboard helpers directly. A payload goes in through f.call and comes back as a
 * value or an error text, while text handed to the host is read back from f.host. The clipboard
 * route is chosen from process-wide environment variables, so the order of the cases matters to
 * the call that follows them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "venlox/desktop/clipboard_x11.hpp"
#include "shell_fixture.hpp"

using namespace venlox;
using namespace venlox::commands;
using namespace venlox::commands::testing;
namespace fs = std::filesystem;

TEST(PickerOptions, RefusesBadRecordsBeforeAnyDialog) {
  ShellFixture f;
  const std::pair<const char*, std::string> cases[] = {
      {R"({"filters":[{"name":"JSON"}]})", "missing field `extensions`"},
      {R"({"multiple":"yes"})", "invalid type: a string, expected a boolean"},
      {R"({"title":1})", "invalid type: a number, expected a string"},
      {R"({"title":"a","title":"b"})", "duplicate field `title`"},
  };
  for (const auto& [options, reason] : cases) {
    // The options are spliced in as raw text because a built JSON object holds one entry per key,
    // and the repeated `title` would be gone before the reader could refuse it.
    auto payload = parse_json_payload(std::string(R"({"options":)") + options + "}");
    ASSERT_TRUE(payload);
    EXPECT_EQ(f.call("pick_open_paths", std::move(*payload)).error(),
              "invalid args `options` for command `pick_open_paths`: " + reason)
        << options;
  }
  // A host without a desktop chooses nothing: null and the empty list, nothing granted.
  EXPECT_TRUE(f.call("pick_save_path", {{"options", {{"unknown", 1}}}}).value.is_null());
  EXPECT_EQ(f.call("pick_open_paths", {{"options", ordered_json::object()}}).value, ordered_json::array());
}

// X11 needs a non-empty DISPLAY, even when GDK_BACKEND asks for x11. With WAYLAND_DISPLAY set as
// well, X11 is chosen only when GDK_BACKEND lists it first.
TEST(ClipboardRoute, FollowsTheDisplayVariables) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* backend;
    bool x11;
  } cases[] = {
      {":0", nullptr, nullptr, true},        {":0", "wayland-0", nullptr, false}, {":0", "wayland-0", "x11,wayland", true},
      {":0", "wayland-0", "wayland,x11", false}, {"", nullptr, "x11", false},  {nullptr, nullptr, "x11", false},
  };
  for (const auto& c : cases) {
    // A null entry must unset the variable, or the value from the previous case would still apply.
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    c.backend ? ::setenv("GDK_BACKEND", c.backend, 1) : ::unsetenv("GDK_BACKEND");
    EXPECT_EQ(desktop::use_x11_clipboard(), c.x11) << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-");
  }
  ShellFixture f;
  EXPECT_EQ(f.call("app_handles_paste").value, ordered_json(false));  // DISPLAY unset by the last case
}

// The job owns its copy of the text while it runs (the call crashed on a double free
// when the job was built inside the co_await).
TEST(ClipboardWrite, HandsTheTextToTheHostAndAnswersTrue) {
  ShellFixture f;
  // 300 bytes outgrow a string's inline buffer, so that text lives on the heap; the third holds
  // two-byte and three-byte UTF-8 characters.
  const std::vector<std::string> texts = {"a", std::string(300, 'x'), "\xC3\xBC \xE2\x82\xAC"};
  for (const auto& text : texts) EXPECT_EQ(f.call("write_clipboard_text", {{"text", text}}).value, ordered_json(true));
  EXPECT_EQ(f.host.clipboard_written, texts);
  // No text: the argument error, and no job.
  EXPECT_FALSE(f.call("write_clipboard_text").ok);
  EXPECT_EQ(f.host.clipboard_written.size(), texts.size());
}

TEST(ClipboardFiles, UriListsKeepLocalFilesOnly) {
  // The `copy` line and the `#` note are skipped, %20 is decoded, and the host `localhost` counts
  // as local.
  EXPECT_EQ(desktop::parse_x11_uri_list("copy\nfile:///tmp/a%20b.txt\r\nfile://localhost/etc/hosts\n# note\n"),
            (std::vector<fs::path>{"/tmp/a b.txt", "/etc/hosts"}));
  // One entry that is no local file empties the whole list, including the good entry before it.
  EXPECT_TRUE(desktop::parse_x11_uri_list("file:///tmp/a\nhttps://example.org/x").empty());
  EXPECT_TRUE(desktop::parse_x11_uri_list("file://server/share/a").empty());
  std::string many;
  // A list of 33 files is dropped whole, not cut to a shorter one.
  for (int i = 0; i < 33; ++i) many += "file:///tmp/f" + std::to_string(i) + "\n";
  EXPECT_TRUE(desktop::parse_x11_uri_list(many).empty());

  const fs::path dir = fs::path(::testing::TempDir()) / "clip-files";
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  { std::ofstream(dir / "one.txt") << "1"; }
  // Folders, missing files and relative paths are left out one by one, without losing the good
  // entry.
  EXPECT_EQ(desktop::keep_regular_files({dir / "one.txt", dir / "folder", dir / "missing", "relative.txt"}),
            (std::vector<fs::path>{dir / "one.txt"}));
}
