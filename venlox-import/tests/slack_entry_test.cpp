// The way into a Slack export: a folder or a ZIP whose root is found inside, the check that it
// is one, the workspace snapshot's outcomes, and the display name made from the picked path.
#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.hpp"
#include "slack_export_writer.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::sjson;

// The result follows the map's own order, which the expectations below show to be by name and not
// by place in the archive.
std::vector<std::string> keys_of(const SlackArchiveSource& source) {
  std::vector<std::string> out;
  for (const auto& [name, index] : source.entries) out.push_back(name);
  return out;
}

TEST(SlackEntry, FindsTheRootInsideTheArchive) {
  const fs::path root = testing::scratch_dir("import", "slack-entry-root");
  // Indices count each record, the folder's own included: "export/" is 0,
  // "export/old/channels.json" 1, "export/channels.json" 2, "export/users.json" 3 and
  // "outside.json" 4.
  fixtures::write_slack_zip(root / "nested.zip", {{"export/", ""},
                                                  {"export/old/channels.json", "[]"},
                                                  {"export/channels.json", "[]"},
                                                  {"export/users.json", "[]"},
                                                  {"outside.json", "[]"}});
  auto nested = open_slack_archive(root / "nested.zip");
  ASSERT_TRUE(nested.has_value()) << nested.error().text;
  // The shallower channels.json sets the root, though the one under "old/" comes first. "export/"
  // is cut from the names, and "outside.json" is dropped because it lies beside the root.
  EXPECT_EQ(keys_of(*nested), (std::vector<std::string>{"channels.json", "old/channels.json", "users.json"}));
  // The index still counts from the start of the whole archive, so neither cutting the prefix nor
  // skipping the folder record renumbers it.
  EXPECT_EQ(nested->entries.at("users.json"), 3u);

  // Two entries of one name: the later one is read.
  fixtures::write_raw_zip(root / "twice.zip",
                          {{"channels.json", "[]"}, {"users.json", "[]"}, {"users.json", "[{\"id\":\"U2\"}]"}});
  auto twice = open_slack_archive(root / "twice.zip");
  ASSERT_TRUE(twice.has_value()) << twice.error().text;
  const SlackExportSource source = std::move(*twice);
  // The last argument is the byte limit. If the read gave an absence or an error, std::get would
  // throw and fail the test.
  EXPECT_EQ(std::get<std::string>(read_entry(source, "users.json", 100)), "[{\"id\":\"U2\"}]");

  // Two candidate roots of equal depth: "b/" holds index 0, "a/" comes first by name and also has
  // a users.json.
  fixtures::write_slack_zip(root / "equal.zip", {{"b/channels.json", "[]"}, {"a/channels.json", "[]"}, {"a/users.json", "[]"}});
  auto equal = open_slack_archive(root / "equal.zip");
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ(keys_of(*equal), (std::vector<std::string>{"channels.json"}));
  // Both roots would give the key "channels.json", so only index 0 shows that "b/", the first in
  // the archive, was taken.
  EXPECT_EQ(equal->entries.at("channels.json"), 0u);
}

TEST(SlackEntry, RecognisesAnExportByItsChannelLists) {
  const fs::path root = testing::scratch_dir("import", "slack-entry-recognise");
  const std::string refused = "not a Slack workspace export (no channels.json or groups.json)";
  // A groups.json counts at the top but not in a subfolder: this archive is refused, while the
  // next one, with nothing but a top-level groups.json, is imported.
  fixtures::write_slack_zip(root / "sub-groups.zip", {{"sub/groups.json", "[]"}, {"users.json", "[]"}});
  fixtures::write_slack_zip(root / "top-groups.zip", {{"groups.json", "[]"}});
  // A folder that bears the name channels.json must not pass for the list itself.
  fs::create_directories(root / "channels-folder" / "channels.json");
  fixtures::write_slack_bytes(root / "not-a-zip.zip", "PK but not really");
  const auto sub = import_slack_export(root / "sub-groups.zip");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().text, refused);
  EXPECT_EQ(sub.error().kind, IoError::Kind::invalid_data);
  EXPECT_TRUE(import_slack_export(root / "top-groups.zip").has_value());
  const auto folder = import_slack_export(root / "channels-folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, refused);
  const auto missing = import_slack_export(root / "missing.zip");
  ASSERT_FALSE(missing.has_value());
  // A path that does not exist is told by its system error code, so it stays distinct from the
  // invalid_data of a file that is there but unusable.
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  const auto junk = import_slack_export(root / "not-a-zip.zip");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, IoError::Kind::invalid_data);
  // The error for the unreadable archive carries a nested one besides its own kind.
  EXPECT_TRUE(junk.error().inner.has_value());
  // The loader's Slack branch is this entry.
  const auto loaded = load_export(root / "top-groups.zip", ImportSource::slack);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->format, ExportFormat::slack);
}

TEST(SlackEntry, SnapshotProblemsAreWarningsAndTheImportGoesOn) {
  const fs::path root = testing::scratch_dir("import", "slack-entry-snapshot");
  const std::string channels = fixtures::slack_json(sjson::array({fixtures::slack_channel("C1", "general")}));
  struct Case {
    const char* label;
    std::string snapshot;
    std::string warning;  // the first warning, whole or (ending in "(") its beginning
  };
  std::string huge = R"({"team":{"id":"T1","name":")";
  // The 3 leaves room for the closing quote and two braces added next, so the total is 64 * 1024 *
  // 1024 + 1 = 67108865 bytes. The JSON is well formed, which leaves its size as the only ground
  // for the warning.
  huge.append(67108865 - huge.size() - 3, 'x');
  huge += "\"}}";
  ASSERT_EQ(huge.size(), 67108865u);
  const Case cases[] = {
      {"one byte over 64 MiB", huge,
       "slack-workspace.json: could not read (slack-workspace.json is larger than 67108864 bytes)"},
      {"team null", R"({"team":null})", "slack-workspace.json: not a workspace snapshot ("},
      {"text after the value", R"({"team":{"id":"T1"}} x)", "slack-workspace.json: not a workspace snapshot ("},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter gives each case an archive of its own.
    const fs::path zip = root / fmt::format("case-{}.zip", n++);
    fixtures::write_slack_zip(zip, {{"channels.json", channels}, {"slack-workspace.json", c.snapshot}});
    const auto read = import_slack_export(zip);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    ASSERT_FALSE(read->warnings.empty());
    // What follows the bracket is detail this test does not pin down, so a warning ending in "("
    // is compared by its beginning only.
    if (c.warning.ends_with("(")) { EXPECT_TRUE(read->warnings[0].starts_with(c.warning)) << read->warnings[0]; }
    else EXPECT_EQ(read->warnings[0], c.warning);
    // A snapshot that fails is dropped as a whole, while the channel list from the same archive is
    // still read.
    EXPECT_FALSE(read->has_snapshot);
    ASSERT_EQ(read->channels.size(), 1u);
    EXPECT_EQ(read->channels[0].name, "general");
  }
}

TEST(SlackEntry, NamesTheExportAfterThePickedPath) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Underscores turn into spaces only where a dated "Slack export" ending is cut off;
  // "team_archive" keeps its own. A prefix of eight hex digits and a dash goes too, but
  // "abcdefgh-" is not hex and stays. If cutting would leave nothing, as with "12345678- Slack
  // export 1", the whole stem is used.
  const Case cases[] = {
      {"/x/Acme_Labs Slack export Jan 1 2024 - Feb 1 2024.zip", "Acme Labs"},
      {"/x/0a1b2c3d-Acme Slack export Mar 3 2024.zip", "Acme"},
      {"/x/abcdefgh-X Slack export Jan 1 2024.zip", "abcdefgh-X"},
      {"/x/Acme Slack export.zip", "Acme Slack export"},
      {"/x/12345678- Slack export 1.zip", "12345678- Slack export 1"},
      {"/x/team_archive", "team_archive"},
      {"/x/team_archive/", "team_archive"},
      {"/x/.hidden", ".hidden"},
      {"/x/ Padded Name .zip", "Padded Name"},
  };
  // Nothing is created at these paths; the name comes from the path's text alone.
  for (const auto& c : cases) EXPECT_EQ(slack_export_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace venlox::import
