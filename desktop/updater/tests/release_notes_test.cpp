// The notes a release document gives, as the update page may show them.
#include <gtest/gtest.h>

#include "venlox/updater/release_notes.hpp"

namespace venlox::updater {
namespace {

std::optional<ReleaseNotes> notes_of(const nlohmann::json& document) { return release_notes_of(document); }

TEST(UpdaterReleaseNotes, CleaningTable) {
  struct Case {
    std::string name;
    nlohmann::json document;
    std::optional<std::string> version;  // none: the answer is null
    std::string notes;
  };
  const std::string long_lines = [] {
    std::string text;
    while (text.size() < 9000) text += "- a line of the notes\n";  // 22 characters a line
    return text;
  }();
  // The first 8000 characters end inside a line; the cut falls at the line feed before it.
  const std::size_t last_feed = long_lines.substr(0, 8000).rfind('\n');
  const std::string one_line(9000, 'x');
  const std::vector<Case> cases = {
      {"plain", {{"version", "1.2.0"}, {"notes", "## New\n- one"}}, "1.2.0", "## New\n- one"},
      {"one leading v removed", {{"version", " v1.2.0 "}, {"notes", "n"}}, "1.2.0", "n"},
      {"two leading v", {{"version", "vv1.0"}, {"notes", "n"}}, std::nullopt, ""},
      {"space inside the version", {{"version", "1.2 beta"}, {"notes", "n"}}, std::nullopt, ""},
      {"version over 64", {{"version", "1." + std::string(63, '0')}, {"notes", "n"}}, std::nullopt, ""},
      {"version of 64", {{"version", "1" + std::string(63, '0')}, {"notes", "n"}}, "1" + std::string(63, '0'), "n"},
      {"version not text", {{"version", 2}, {"notes", "n"}}, std::nullopt, ""},
      {"name only", {{"name", "1.2.0"}, {"notes", "n"}}, std::nullopt, ""},
      {"notes missing", {{"version", "1.2.0"}}, std::nullopt, ""},
      {"notes not text", {{"version", "1.2.0"}, {"notes", nlohmann::json::array()}}, std::nullopt, ""},
      {"CRLF to LF, lone CR removed", {{"version", "1.0.0"}, {"notes", "a\r\nb\rc\r\n"}}, "1.0.0", "a\nbc"},
      {"escape removed, tabs kept", {{"version", "1.0.0"}, {"notes", "\x1b[31mred\tcell\u0085\u009f"}}, "1.0.0",
       "[31mred\tcell"},
      {"white space and controls only", {{"version", "1.0.0"}, {"notes", " \t\r\n\x01\u00a0\u3000"}}, std::nullopt, ""},
      {"unicode space trimmed", {{"version", "1.0.0"}, {"notes", "\u2003caf\u00e9 \u00e9t\u00e9\u3000"}}, "1.0.0",
       "caf\u00e9 \u00e9t\u00e9"},
      {"cut at the last line feed", {{"version", "1.0.0"}, {"notes", long_lines}}, "1.0.0",
       long_lines.substr(0, last_feed)},
      {"one line cut at 8000", {{"version", "1.0.0"}, {"notes", one_line}}, "1.0.0", one_line.substr(0, 8000)},
  };
  for (const auto& c : cases) {
    const auto answer = notes_of(c.document);
    ASSERT_EQ(answer.has_value(), c.version.has_value()) << c.name;
    if (!answer) continue;
    EXPECT_EQ(answer->version, *c.version) << c.name;
    EXPECT_EQ(answer->notes, c.notes) << c.name;
  }
}

TEST(UpdaterReleaseNotes, LimitCountsCharactersNotBytes) {
  // 8000 two-byte characters fit; one more on the same line is cut off.
  std::string text;
  for (int i = 0; i < 8001; ++i) text += "\u00e9";
  const auto clean = clean_notes(text);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->size(), 16000u);
  // A cut keeps no trailing white space before the line feed it stops at.
  const std::string spaced = std::string(100, 'a') + "   \n" + std::string(9000, 'b');
  EXPECT_EQ(clean_notes(spaced), std::string(100, 'a'));
}

TEST(UpdaterReleaseNotes, AnswerKeyOrder) {
  EXPECT_EQ(to_json(ReleaseNotes{"1.0.0", "n"}).dump(), R"({"version":"1.0.0","notes":"n"})");
}

}  // namespace
}  // namespace venlox::updater
