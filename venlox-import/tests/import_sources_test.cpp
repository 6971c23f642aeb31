// The import's one list of sources: what every layer takes a source's facts from.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "venlox/import/import_plan.hpp"
#include "venlox/import/import_sources.hpp"

namespace venlox::import {
namespace {

TEST(ImportSources, KeepTheNumbersStoredRowsAndPlansWereWrittenWith) {
  // A plan's source and a parsed export's format are stored as one byte: a line of the list
  // added in the wrong place would make old rows read as another source.
  struct Case {
    ExportFormat format;
    int byte;
    ImportSource source;
  };
  const Case cases[] = {{ExportFormat::discord_chat_exporter, 0, ImportSource::discord},
                        {ExportFormat::slack, 1, ImportSource::slack},
                        {ExportFormat::discord_snapshot, 2, ImportSource::discord},
                        {ExportFormat::telegram, 3, ImportSource::telegram},
                        {ExportFormat::matrix, 4, ImportSource::matrix}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.format), c.byte);
    EXPECT_EQ(source_of_format(c.format), c.source) << c.byte;
    EXPECT_EQ(source_kind_of(c.format), c.source) << c.byte;
  }
  EXPECT_EQ(static_cast<int>(ImportSource::discord), 0);
  EXPECT_EQ(static_cast<int>(ImportSource::slack), 1);
  EXPECT_EQ(static_cast<int>(ImportSource::telegram), 2);
  EXPECT_EQ(static_cast<int>(ImportSource::matrix), 3);
}

TEST(ImportSources, EveryLineIsWholeAndFindsItself) {
  std::set<std::string_view> keys;
  std::set<int> formats;
  for (const auto& facts : import_sources()) {
    const std::string_view key = api::import_source_key(facts.source);
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_TRUE(formats.insert(static_cast<int>(facts.format)).second) << key;
    EXPECT_EQ(&import_source_facts(facts.source), &facts) << key;
    EXPECT_EQ(source_of_format(facts.format), facts.source) << key;
    EXPECT_EQ(api::find_import_source(key), facts.source);
    EXPECT_FALSE(api::import_source_title(facts.source).empty()) << key;
    EXPECT_FALSE(facts.unknown_author.empty()) << key;
    EXPECT_FALSE(facts.no_export_found.empty()) << key;
    EXPECT_NE(facts.reader, nullptr) << key;
    // A source the page offers by file names the extensions the file dialog filters on.
    if (facts.pick_ways.find("file") != std::string_view::npos || facts.pick_ways.find("zip") != std::string_view::npos) {
      EXPECT_FALSE(facts.extensions.empty()) << key;
    }
    // A cached read of a picked folder is current only while every file its reader opens there
    // is unchanged.
    for (const auto document : api::import_source_words(facts.documents))
      EXPECT_NE(std::ranges::find(export_documents(), document), export_documents().end()) << key << " " << document;
  }
  EXPECT_EQ(keys.size(), api::kImportSourceNames.size());
  // Stored rows, plans and calls name these four by these keys; a source added later follows them.
  ASSERT_GE(api::kImportSourceNames.size(), 4u);
  const std::string_view known[] = {"discord", "slack", "telegram", "matrix"};
  std::string list;
  for (std::size_t i = 0; i < api::kImportSourceNames.size(); ++i) {
    if (i < std::size(known)) {
      EXPECT_EQ(api::kImportSourceNames[i].key, known[i]);
    }
    list += (i == 0 ? "" : ", ") + std::string(api::kImportSourceNames[i].key);
  }
  EXPECT_EQ(api::import_source_key_list(), list);
  EXPECT_TRUE(list.starts_with("discord, slack, telegram, matrix")) << list;
}

TEST(ImportSources, NameWhatEachServiceCallsItsPeopleAndGroups) {
  struct Case {
    ImportSource source;
    std::string_view title, unknown_author, group_word;
    bool history;
    std::vector<std::string_view> documents;
    // What the import page shows: categories, the archived switch, the e-mail invitations.
    bool categories, archived, emails;
  };
  const Case cases[] = {
      {ImportSource::discord, "Discord", "Discord user", "", false, {}, true, false, false},
      {ImportSource::slack, "Slack", "Slack user", "workspace", true, {"channels.json", "groups.json", "users.json"}, false, true, true},
      {ImportSource::telegram, "Telegram", "Telegram user", "group", true, {"result.json"}, false, false, false},
      {ImportSource::matrix, "Matrix", "Matrix user", "room", true, {"export.json"}, false, false, false}};
  for (const auto& c : cases) {
    const auto& facts = import_source_facts(c.source);
    EXPECT_EQ(api::import_source_title(c.source), c.title);
    EXPECT_EQ(facts.unknown_author, c.unknown_author);
    EXPECT_EQ(facts.group_word, c.group_word);
    EXPECT_EQ(facts.traits.history_imported, c.history) << c.title;
    EXPECT_EQ(api::import_source_words(facts.documents), c.documents) << c.title;
    EXPECT_EQ(facts.traits.has_categories, c.categories) << c.title;
    EXPECT_EQ(facts.traits.archived_channels, c.archived) << c.title;
    EXPECT_EQ(facts.traits.email_invites, c.emails) << c.title;
  }
}

}  // namespace
}  // namespace venlox::import
