// What a save dialog takes from the page: one safe name, never a folder.
#include <gtest/gtest.h>

#include "venlox/api/json.hpp"
#include "venlox/commands/dialog_options.hpp"

namespace venlox::commands {
namespace {

// What follows the last slash or backslash is kept, control and direction characters are dropped,
// and dots and spaces are trimmed at both ends. In the .bashrc case the last part loses its
// leading dot and the override character, which leaves bashrcgnp.exe.
TEST(SafeFileName, KeepsOneHarmlessName) {
  const struct {
    std::string_view suggested;
    // An empty expectation means that nothing usable was left, so the empty fallback came back.
    std::string_view expected;
  } cases[] = {
      {"holiday photo.png", "holiday photo.png"},
      {"/home/alice/.config/autostart/x.desktop", "x.desktop"},
      {"../../.bashrc\u202egnp.exe", "bashrcgnp.exe"},
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"bell\x07 and \x1b[31mred\x1b[0m.txt", "bell and [31mred[0m.txt"},
      {"c1\xc2\x9b" "31m.txt", "c131m.txt"},
      {"a\u2066b\u2069c\u200bd\ufeff.txt", "abcd.txt"},
      {"\u061c\u200e\u200f.hidden", "hidden"},
      {"not utf8 \xff.txt", "not utf8 \ufffd.txt"},
      {"über straße.jpg", "über straße.jpg"},
      {" ..name.. ", "name"},
      {"..", ""},
      {"/", ""},
      {"\u202e", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.suggested, ""), c.expected) << c.suggested;
  EXPECT_EQ(safe_file_name("../", "attachment"), "attachment");
}

// Characters drawn as nothing, separators and padding: none may hide what the name is.
TEST(SafeFileName, NothingInvisibleAndNoPaddingBeforeTheExtension) {
  // A run of spaces, wide Unicode ones included, shrinks to one plain space, and vanishes before
  // the extension's dot. Line and paragraph separators are dropped without leaving a space.
  const struct {
    std::string_view suggested;
    std::string_view expected;
  } cases[] = {
      {"photo.jpg      .desktop", "photo.jpg.desktop"},
      {"photo.jpg\u3000\u3000\u00a0\u2003.desktop", "photo.jpg.desktop"},
      {"in\u00advoice.pdf", "invoice.pdf"},
      {"a\u034fb\u115f\u1160c\u3164d\uffa0.txt", "abcd.txt"},
      {"line\u2028break\u2029para.txt", "linebreakpara.txt"},
      {"sel\ufe0fect\u180eor\u2064.txt", "selector.txt"},
      {"tag\U000E0041\U000E007F\U000E0100ged.txt", "tagged.txt"},
      {"wide\u2002\u2003\u202f\u205fgap.txt", "wide gap.txt"},
      {"two   spaces  here.txt", "two spaces here.txt"},
      {"\u3164\u00ad.desktop", "desktop"},
      {"\u3000name\u3000", "name"},
      {"keep\u00e9 \u4e2d\u6587.png", "keep\u00e9 \u4e2d\u6587.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.suggested, ""), c.expected) << c.suggested;
}

TEST(SafeFileName, BoundsTheLengthAndKeepsTheExtension) {
  const std::string long_stem(600, 'a');
  const std::string name = safe_file_name(long_stem + ".png", "");
  EXPECT_EQ(name.size(), kMaxProposedNameBytes);
  // The stem gives way, not the extension: of 604 bytes the last four, `.png`, stay and the stem
  // fills the rest of the limit.
  EXPECT_EQ(name, std::string(kMaxProposedNameBytes - 4, 'a') + ".png");
  // Never cut inside a character: 'é' is two bytes, so an odd limit keeps whole ones.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  const std::string cut = safe_file_name(accents, "");
  EXPECT_LE(cut.size(), kMaxProposedNameBytes);
  // Dropping half a character costs at most one byte, so a much shorter result would mean that too
  // much was cut.
  EXPECT_GE(cut.size(), kMaxProposedNameBytes - 1);
  EXPECT_EQ(cut.size() % 2, 0u);
  EXPECT_EQ(std::string(accents.substr(0, cut.size())), cut);
  // An extension too long to be one is cut like the rest.
  const std::string odd = safe_file_name("x." + long_stem, "");
  // These 602 bytes fill the limit exactly, so the long tail after the dot is neither kept whole
  // nor dropped.
  EXPECT_EQ(odd.size(), kMaxProposedNameBytes);
}

FileDialogRequest save_request(std::string_view options) {
  auto doc = api::parse_json(options);
  EXPECT_TRUE(doc) << options;
  auto request = read_save_dialog_options(api::JsonValue(*doc, 0));
  EXPECT_TRUE(request) << options;
  // A refused read has already been recorded as a failure. The empty request lets the caller go
  // on, since gtest's ASSERT macros need a function that returns void.
  return request.value_or(FileDialogRequest{});
}

TEST(SaveDialogOptions, TakeTheNameButNeverTheFolder) {
  const struct {
    std::string_view options;
    // No usable name is reported as absent, not as an empty string: `/tmp/` has nothing after its
    // last slash, so it reads the same as null or a missing key.
    std::optional<std::string> name;
  } cases[] = {
      {R"({"defaultPath":"/home/alice/.config/autostart/x.desktop"})", "x.desktop"},
      {R"({"defaultPath":"../../.bashrc\u202egnp.exe"})", "bashrcgnp.exe"},
      {R"({"defaultPath":"venlox-diagnostics-20261228-0904.txt"})", "venlox-diagnostics-20261228-0904.txt"},
      {R"({"defaultPath":"/tmp/"})", std::nullopt},
      {R"({"defaultPath":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    const FileDialogRequest request = save_request(c.options);
    EXPECT_EQ(request.kind, FileDialogRequest::Kind::Save) << c.options;
    EXPECT_EQ(request.proposed_name, c.name) << c.options;
    // The folder stays unset even for a full path, so the page cannot choose where the dialog
    // opens.
    EXPECT_FALSE(request.start_folder.has_value()) << c.options;
  }
}

}  // namespace
}  // namespace venlox::commands
