// Loading a picked export: the Telegram file or folder and its base folder, the Matrix and
// DiscordChatExporter listings, the per-source texts for an export in which nothing was
// recognised, the readers other parts bring, and the source names.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "scratch_dir.hpp"
#include "telegram_export_writer.hpp"
#include "venlox/import/export_loading.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::ojson;

// The scratch folder is made once for the whole suite and shared, so each test writes under names
// of its own, such as "tg", "matrix" or "dce", and does not see another test's files.
class Loading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = venlox::testing::scratch_dir("import", "loading"); }
  static inline fs::path root_;
};

// The photo's path is relative in the export, so the path found after loading reveals which base
// folder was put in front of it.
ojson loading_chat_with_photo() {
  return fixtures::telegram_chat(ojson::array({fixtures::telegram_with(fixtures::telegram_message(1, 1700000000, "hi"),
                                                                       {{"photo", "photos/p.jpg"}, {"photo_file_size", 5}})}));
}

// Gives the path of the first attachment of the first message, or "(none)" when the load failed or
// any level on the way is empty. The attachment must be a LocalMedia, as std::get throws for any
// other kind.
fs::path loading_photo_path(const std::expected<ParsedExport, IoError>& loaded) {
  if (!loaded || loaded->channels.empty() || loaded->channels[0].messages.empty() ||
      loaded->channels[0].messages[0].attachments.empty()) {
    return "(none)";
  }
  return std::get<LocalMedia>(loaded->channels[0].messages[0].attachments[0].source).path;
}

TEST_F(Loading, FindsTelegramsResultJsonAndItsBaseFolder) {
  const fs::path folder = root_ / "tg";
  fixtures::write_telegram_export(folder, loading_chat_with_photo());
  // The folder, or result.json itself: the base is the folder either way.
  EXPECT_EQ(loading_photo_path(load_export(folder, ImportSource::telegram)), folder / "photos" / "p.jpg");
  EXPECT_EQ(loading_photo_path(load_export(folder / "result.json", ImportSource::telegram)), folder / "photos" / "p.jpg");
  // A bare file name has no parent: the base is empty, and paths stay relative.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It has to be the export folder during the
  // load, and it is put back before the check so that later code does not run from there.
  fs::current_path(folder);
  const auto bare = load_export("result.json", ImportSource::telegram);
  fs::current_path(before);
  EXPECT_EQ(loading_photo_path(bare), fs::path("photos") / "p.jpg");

  // A directory named result.json tests that the name alone is not enough: it must give the same
  // text as a folder without one.
  const fs::path folder_inside = root_ / "tg-folder";
  fs::create_directories(folder_inside / "result.json");
  const fs::path empty = root_ / "tg-empty";
  fs::create_directories(empty);
  struct Case {
    const char* label;
    fs::path picked;
    std::string text;
  };
  // The two folder rows get a text that says how to export, while the missing file gets the
  // system's own wording. The path picked stands in front in all three.
  const Case cases[] = {
      {"result.json is a folder", folder_inside,
       "could not read " + folder_inside.string() + ": no result.json in " + folder_inside.string() +
           " (export with \"Machine-readable JSON\")"},
      {"no result.json", empty,
       "could not read " + empty.string() + ": no result.json in " + empty.string() + " (export with \"Machine-readable JSON\")"},
      {"a missing file", root_ / "missing.json", "could not read " + (root_ / "missing.json").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto loaded = load_export(c.picked, ImportSource::telegram);
    ASSERT_FALSE(loaded.has_value()) << c.label;
    // All three cases share one code, so only the text tells them apart. The code is read first
    // because the next line moves the result away.
    EXPECT_EQ(loaded.error().code, std::errc::no_such_file_or_directory) << c.label;
    EXPECT_EQ(export_load_outcome(c.picked.string(), ImportSource::telegram, std::move(loaded)).error(), c.text) << c.label;
  }
}

// Files count by extension whatever its case, so "b.JSON" is listed and "notes.txt" is not. A
// subfolder counts only if it holds export.json, and the folder itself is listed, not the file in
// it.
TEST_F(Loading, ListsMatrixCandidatesSortedByPath) {
  const fs::path folder = root_ / "matrix";
  fixtures::write_export_bytes(folder / "b.JSON", "{}");
  fixtures::write_export_bytes(folder / "a.zip", "PK");
  fixtures::write_export_bytes(folder / "notes.txt", "x");
  fixtures::write_export_bytes(folder / "room" / "export.json", "{}");
  fs::create_directories(folder / "empty-room");
  auto paths = matrix_export_paths(folder);
  ASSERT_TRUE(paths.has_value());
  // The second value is the picked folder's name. It is set when the folder was searched for
  // exports, and is nullopt when the pick is itself the export.
  EXPECT_EQ(*paths, (MatrixExportPaths{{folder / "a.zip", folder / "b.JSON", folder / "room"}, "matrix"}));
  // A folder holding export.json is the export itself; so is a file.
  EXPECT_EQ(matrix_export_paths(folder / "room"), (MatrixExportPaths{{folder / "room"}, std::nullopt}));
  EXPECT_EQ(matrix_export_paths(folder / "b.JSON"), (MatrixExportPaths{{folder / "b.JSON"}, std::nullopt}));
  // Nothing usable: an empty list with the folder's name.
  EXPECT_EQ(matrix_export_paths(folder / "empty-room"), (MatrixExportPaths{{}, "empty-room"}));
}

// Of six files two remain. The extension is matched in any case, but the snapshot is left out only
// under its exact lower-case name, so "Discord-Guild.json" stays; this needs a file system that
// tells the two names apart. ".json" is a name without an extension to std::filesystem, and
// "y.json.bak" ends in ".bak".
TEST_F(Loading, ListsDiscordChatExporterFilesWithoutTheSnapshot) {
  const fs::path folder = root_ / "dce";
  for (const char* name : {"x.Json", "Discord-Guild.json", "discord-guild.json", "notes.txt", ".json", "y.json.bak"}) {
    fixtures::write_export_bytes(folder / name, "{}");
  }
  auto listed = list_export_json_files(folder);
  ASSERT_TRUE(listed.has_value());
  // Sorting makes the comparison independent of the order in which the files are listed. Capital D
  // sorts before x.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<fs::path>{folder / "Discord-Guild.json", folder / "x.Json"}));
  // A folder that does not exist is an error, not an empty list.
  auto missing = list_export_json_files(root_ / "no-such-folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(Loading, GivesEachSourceItsOwnTexts) {
  struct Case {
    ImportSource source;
    std::string_view name;
    std::string nothing_found;
    std::string unbuilt;  // the reader's error for an empty folder (not yet built, or no export)
  };
  const Case cases[] = {
      {ImportSource::discord, "discord",
       "no Discord export found in that folder (DiscordChatExporter JSON files or discord-guild.json)", ""},
      {ImportSource::slack, "slack", "no Slack workspace export found there (channels.json, users.json)",
       "not a Slack workspace export (no channels.json or groups.json)"},
      {ImportSource::telegram, "telegram", "no Telegram group export found there (result.json)", ""},
      {ImportSource::matrix, "matrix", "no Matrix room export found there (an Element chat export: .json or .zip)",
       "no Matrix room export found"},
  };
  const fs::path folder = root_ / "any";
  fs::create_directories(folder);
  for (const auto& c : cases) {
    EXPECT_EQ(import_source_from_text(c.name), c.source);
    EXPECT_EQ(import_source_text(c.source), c.name);
    // A load that succeeded but holds a default ParsedExport is turned into an error with the
    // source's own text.
    EXPECT_EQ(export_load_outcome("p", c.source, ParsedExport{}).error(), c.nothing_found) << c.name;
    ParsedExport found;
    // A source id alone, with no channels or messages, is enough for the export to count as found
    // and be passed on unchanged.
    found.source_id = "1";
    EXPECT_EQ(export_load_outcome("p", c.source, found), found) << c.name;
    // The empty text marks the sources without a reader error to check here: discord is checked
    // after the loop, and telegram's refusals have their own test above.
    if (c.unbuilt.empty()) continue;
    EXPECT_EQ(export_load_outcome(folder.string(), c.source, load_export(folder, c.source)).error(),
              "could not read " + folder.string() + ": " + c.unbuilt)
        << c.name;
  }
  // An empty folder is a DiscordChatExporter export in which nothing was found.
  EXPECT_EQ(export_load_outcome(folder.string(), ImportSource::discord, load_export(folder, ImportSource::discord)).error(),
            cases[0].nothing_found);
  // The refusal names what was given and every source of the list, in its order.
  std::string every_source;
  // The expected list is built from the API's names, so a source added after the first four does
  // not break the test. The check below still fixes those four and their order.
  for (const auto& name : api::kImportSourceNames) every_source += (every_source.empty() ? "`" : ", `") + std::string(name.key) + "`";
  ASSERT_TRUE(every_source.starts_with("`discord`, `slack`, `telegram`, `matrix`")) << every_source;
  // "Telegram" is refused because names are matched with their case, and the empty text is refused
  // like any other unknown name.
  for (const char* unknown : {"icq", "Telegram", ""}) {
    EXPECT_EQ(import_source_from_text(unknown).error(), std::string("unknown variant `") + unknown + "`, expected one of " + every_source);
  }
}

// An entry with an alias target is skipped even if it has an image, as "d_alias" shows, while
// "f_none" is still returned although it has neither. The numbers 1, 2, 4 and 5 show that each
// record keeps its own and is not counted anew.
TEST_F(Loading, WalksSlackEmojiPastAliasesCopyingEveryImageKind) {
  const SlackEmojiMap map = {
      {"a_alias", {"a_alias", "party", std::nullopt, 0}},
      {"b_local", {"b_local", std::nullopt, LocalMedia{"/x/b.png"}, 1}},
      {"c_remote", {"c_remote", std::nullopt, RemoteMedia{"https://e.example/c.gif"}, 2}},
      {"d_alias", {"d_alias", "b_local", LocalMedia{"/x/ignored.png"}, 3}},
      {"e_zip", {"e_zip", std::nullopt, ArchivedMedia{"/x/export.zip", "emoji/e.png"}, 4}},
      {"f_none", {"f_none", std::nullopt, std::nullopt, 5}},
      {"g_alias", {"g_alias", "f_none", std::nullopt, 6}},
  };
  std::vector<SlackEmojiRecord> walked;
  // Each call moves this iterator past what it has read, so it carries the whole state of the
  // walk.
  auto at = map.begin();
  while (auto record = next_slack_emoji_record(at, map.end())) walked.push_back(std::move(*record));
  EXPECT_EQ(walked, (std::vector<SlackEmojiRecord>{{"b_local", LocalMedia{"/x/b.png"}, 1},
                                                   {"c_remote", RemoteMedia{"https://e.example/c.gif"}, 2},
                                                   {"e_zip", ArchivedMedia{"/x/export.zip", "emoji/e.png"}, 4},
                                                   {"f_none", std::nullopt, 5}}));
  // The trailing "g_alias" must be passed over as well before the walk reports its end. Another
  // call from there gives nullopt again.
  EXPECT_EQ(at, map.end());
  EXPECT_EQ(next_slack_emoji_record(at, map.end()), std::nullopt);
}

}  // namespace
}  // namespace venlox::import
